#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>


namespace quorvel::ws {

class Reader;
class Writer;

// The end of one WebSocket connection: the closing handshake started from our side, and the
// closing sequence that takes the socket down after it. It only steers the connection's
// ws::Reader and ws::Writer. Both calls take the owner's keep-alive, which the work they start
// holds until it is done.
class Closer {
 public:
  Closer(Reader& reader, Writer& writer) : reader_(reader), writer_(writer) {}
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Starts the closing handshake: a close frame with `code` and `reason` goes out at the next
  // frame boundary, frames not yet written are dropped, and reading goes on until the peer's
  // close frame (or its end) ends it the usual way. Callable from any thread; the work is
  // posted to the connection's loop. Before the writer's start the frame waits for it, so the
  // handshake reply always goes first.
  void closeWith(std::uint16_t code, std::string_view reason, std::shared_ptr<void> keep);

  // Ends the connection: a queued close reply gets up to controlTimeout to go out, then our
  // side is shut down and the peer's remaining bytes are drained for up to controlTimeout (so
  // a reset does not destroy the close frame), then the socket is closed and `done` runs.
  void finish(std::shared_ptr<void> keep, std::function<void()> done);

 private:
  boost::asio::awaitable<void> closeGracefully();

  Reader& reader_;
  Writer& writer_;
};

}  // namespace quorvel::ws
