#pragma once
#include <memory>
#include <string_view>

#include "admin/metrics.h"
#include "common/result.h"

namespace quorvel::admin {

// The admin listener: plain HTTP for operators and their tools, on a thread of its own with
// blocking-free sockets and poll(), so the event loops never see it. Routes: GET or HEAD
// /metrics (Prometheus text), /healthz (200 while the process serves), /readyz (200 when
// quorvel::readiness() says ready, else 503). One request per connection; heads, time and
// connections are bounded (limits::admin*).
class AdminServer {
 public:
  // Binds and listens at `addr`, which reads like --addr. Failures read like
  // "listen tcp 127.0.0.1:9100: bind: address already in use". `metrics` must outlive
  // the server.
  static Result<std::unique_ptr<AdminServer>> listen(std::string_view addr, const Metrics& metrics);
  // Stops the thread, closes every admin connection and the listener.
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Starts serving on the admin thread.
  void start();

 private:
  struct Impl;
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::admin
