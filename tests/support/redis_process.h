#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::test {

// A redis-server of the test's own on a free loopback port, without persistence. The
// destructor kills it. stop() and start() take it away and bring it back on the same port.
class RedisProcess {
 public:
  static Result<std::unique_ptr<RedisProcess>> launch();
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends the server (SIGKILL, so nothing it held goes out) and waits for it.
  void stop();
  // Starts it again on the same port and waits until it answers.
  Result<void> start();
  // Freezes it (SIGSTOP), as a wedged Redis: connections stay open, nothing is answered;
  // resume() lets it go on (SIGCONT).
  void pause();
  void resume();

  // Runs one command on a connection of its own; the reply as text (integers in decimal,
  // arrays as their elements joined by spaces).
  Result<std::string> command(const std::vector<std::string>& args) const;
  // Sets requirepass; command() logs in with it from then on.
  Result<void> requirePassword(const std::string& password);
  // The subscriber count of `channel` (PUBSUB NUMSUB).
  Result<long long> subscribers(const std::string& channel) const;

 private:
  RedisProcess() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string password_;
};

}  // namespace quorvel::test
