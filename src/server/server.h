#pragma once
#include <memory>
#include <string_view>

#include "common/result.h"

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
  // The first event loop, where work of the whole server that needs a loop (the link to
  // Redis) runs beside its connections.
  boost::asio::io_context& firstLoop();

  // Accepts on the calling thread and serves until accepting fails for good; returns that
  // failure. Temporary accept failures are logged and retried with a growing delay.
  Error serve();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server
