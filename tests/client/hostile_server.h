#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"

namespace quorvel::test {

// A server of the test's own on a loopback port, playing a hostile server the real one
// never is: it takes one connection, reads the request head and hands the socket to a
// script. The script's writes give up once the test stops the server.
class HostileServer {
 public:
  using Script = std::function<void(HostileServer& self, const std::string& request)>;

  static Result<std::unique_ptr<HostileServer>> start(Script script);
  ~HostileServer();  // stops the script and waits for it
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::uint16_t port() const { return port_; }
  // For the script: writes all of `bytes`; false once the client went away or the test
  // stopped the server.
  bool send(std::string_view bytes);
  bool stopping() const { return stop_.load(); }
  // Ends the script's connection now (the script's next send fails).
  void stop() { stop_.store(true); }

 private:
  HostileServer() = default;
  void serve(const Script& script);
  int listenFd_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::test
