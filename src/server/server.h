#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/ip_address.h"

struct ssl_ctx_st;

namespace boost::asio {
class io_context;
}

namespace quorvel::relay {
struct Relay;
}

namespace quorvel::server {

// The HTTP/1.x server: one listening socket, an event loop per core, a task per connection.
class Server {
 public:
  // Binds and listens at a --addr value (see resolveListenAddress). Failures read like
  // "listen tcp 127.0.0.1:80: bind: permission denied".
  static Result<std::unique_ptr<Server>> listen(std::string_view addr);
  ~Server();

  // Connections start with a TLS handshake under `context` (owned by the caller, alive for
  // the process's life, built with net::TLSTransport::keyLogCallback()); without it they
  // are plain.
  void useTLS(ssl_ctx_st* context);
  // Requests for /ws go to the relay.
  void route(relay::Relay& relay);
  // Connections from these ranges are proxies that name their clients (PROXY header or
  // X-Forwarded-For, server/client_address.h); they take no share of their address's
  // budget of unfinished connections. Call before serve().
  void trustProxies(std::vector<http::AddressRange> ranges);
  // The first event loop, where work of the whole server that needs a loop (the link to
  // Redis) runs beside its connections.
  boost::asio::io_context& firstLoop();

  // With a `timeout` above zero, SIGTERM and SIGINT drain the server (server/drain.h)
  // instead of ending the process: `announce` runs when the drain starts, and serve()
  // returns successfully when it is over. With zero they log one line and end the process
  // at once by their default action. Without this call signals keep their default action,
  // silently. Call after route(), before the service is reported ready: the handlers are
  // installed at once.
  void drainOnSignals(std::chrono::nanoseconds timeout, std::function<void()> announce);

  // Accepts on the calling thread and serves until accepting fails for good (that failure)
  // or a drain has ended (success). Temporary accept failures are logged and retried with a
  // growing delay.
  Result<void> serve();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server
