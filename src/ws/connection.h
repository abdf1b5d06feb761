#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <cstdint>
#include <memory>
#include <string>

#include "net/loop_turn.h"
#include "net/reading_wait.h"
#include "net/stream.h"
#include "ws/frame_codec.h"
#include "ws/shared_frame.h"
#include "ws/writer.h"

namespace quorvel::ws {

namespace asio = boost::asio;

// The server side of one WebSocket connection after the handshake. It reads whole messages
// and hands them to onMessage(); the owner pauses reading while it waits (rate limits,
// delivery), which leaves further data in the socket so flow control slows the peer down.
// Its ws::Writer sends: any thread may queue data frames with enqueue(), and the reader's
// control replies (pongs, the close reply) go out through it at frame boundaries. Idle, it
// holds no buffers and no task: only a pending wait (for a plain connection, a read of up to
// net::readingWaitBytes).
class Connection : public std::enable_shared_from_this<Connection>,
                   private net::ReadingWaitTarget,
                   private WriterOwner {
 public:
  // `headroom`: free bytes in front of every message handed to onMessage().
  Connection(std::unique_ptr<net::Stream> stream, std::uint64_t readLimit, std::size_t headroom);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues a data frame (Writer::enqueue); callable from any thread (also under a lock).
  // True when the writer was idle: the caller then calls wakeWriter() after releasing its
  // locks.
  bool enqueue(SharedFrame& frame) { return writer_.enqueue(frame); }
  void wakeWriter() { writer_.wake(); }

  // Lets the writer and the reader go; the handshake reply must be on the wire first.
  void start();

  // On the connection's executor. While paused, no message is handed over and the socket
  // is not read. Resuming goes on with bytes already read, then with the socket.
  void pauseReading() { paused_ = true; }
  void resumeReading();

  // Starts the closing handshake from our side: a close frame with `code` and `reason` goes
  // out at the next frame boundary, frames not yet written are dropped, and reading goes on
  // until the peer's close frame (or its end) ends it the usual way. Callable from any
  // thread; the work is posted to the connection's loop. Before start() the frame waits for
  // it, so the handshake reply always goes first.
  void closeWith(std::uint16_t code, std::string_view reason);

  // Ends the connection: a queued close reply gets up to controlTimeout to go out, then our
  // side is shut down and the peer's remaining bytes are drained for up to controlTimeout (so
  // a reset does not destroy the close frame), then the socket is closed and `done` runs.
  void finish(std::function<void()> done);

  net::Stream& stream() { return *stream_; }
  // Buffers in one gathered write.
  static constexpr int maxWriteBuffers = net::TurnWriter::maxWriteBuffers;
  net::Socket::executor_type executor() { return stream_->socket().get_executor(); }
  // What runs when on the connection's loop.
  net::LoopTurn& turn() { return writer_.ownTurn(); }

 protected:
  // A whole message, preceded by `headroom` unspecified bytes (fragments joined, pings
  // answered, pongs ignored on the way).
  virtual void onMessage(std::string message) = 0;
  // Reading has ended for good: the peer closed or broke a rule (the close reply is then
  // queued), or the connection was closed. Called once.
  virtual void onReadEnd() = 0;
  // Called once, on the connection's executor, when a data write failed or stayed blocked
  // for writeTimeout; the socket is already closed.
  void onWriteFailure() override {}

 private:
  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
  void readAvailable();
  void onReadingWait(const boost::system::error_code& ec, char* data, std::size_t size, bool drained) override;
  // Feeds bytes to the frame reader; false when reading must stop here (paused or ended),
  // with the unused rest kept in pendingInput_.
  bool consume(char* data, std::size_t size);
  void endReading();
  asio::awaitable<void> closeGracefully();

  std::unique_ptr<net::Stream> stream_;
  Writer writer_;
  MessageReader reader_;
  std::string pendingInput_;  // bytes read past the last message handed over
  bool paused_ = false;
  bool consuming_ = false;  // inside onMessage(): resuming must not start a second reader
  bool readEnded_ = false;
  bool drained_ = false;  // the socket had nothing more after the last read
  bool peerClosedCleanly_ = false;  // its close frame ended the last read, socket drained
};

}  // namespace quorvel::ws
