#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "net/reading_wait.h"
#include "ws/frame_codec.h"

namespace quorvel::net {
class Stream;
}

namespace quorvel::ws {

class Writer;

// What a reader hands its messages to: the owner of the connection.
class MessageSink {
 public:
  // Keeps the owner, and so the reader, alive while a wait for the peer's bytes is pending.
  virtual std::shared_ptr<void> keepAlive() = 0;
  // A whole message, preceded by the reader's `headroom` unspecified bytes (fragments joined,
  // pings answered, pongs ignored on the way).
  virtual void onMessage(std::string message) = 0;
  // Reading has ended for good: the peer closed or broke a rule (the close reply is then
  // queued), or the connection was closed. Called once.
  virtual void onReadEnd() = 0;

 protected:
  ~MessageSink() = default;
};

// The reading side of one WebSocket connection after the handshake: it reads whole messages
// and hands them to its sink. The sink pauses reading while it waits (rate limits, delivery),
// which leaves further data in the socket so flow control slows the peer down. Control
// replies (pongs, the close reply) go out through the connection's ws::Writer. Idle, it holds
// no buffers and no task: only a pending wait (for a plain connection, a reading wait of up
// to net::readingWaitBytes).
class Reader final : private net::ReadingWaitTarget {
 public:
  // `headroom`: free bytes in front of every message handed over.
  // Reads the stream `writer` writes to.
  Reader(Writer& writer, MessageSink& sink, std::uint64_t readLimit, std::size_t headroom)
      : writer_(writer), sink_(sink), frames_(readLimit, headroom) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts reading; the handshake reply must be on the wire first.
  void start();
  // On the connection's loop. While paused, no message is handed over and the socket is not
  // read. Resuming goes on with bytes already read, then with the socket.
  void pause() { paused_ = true; }
  void resume();

  bool ended() const { return ended_; }
  // The peer's close frame ended reading and was the last byte it had sent: after the echo,
  // nothing of its input is left to reset the connection when it closes.
  bool peerClosedCleanly() const { return peerClosedCleanly_; }

 private:
  void readAvailable();
  void onReadingWait(const boost::system::error_code& ec, char* data, std::size_t size, bool drained) override;
  // Feeds bytes to the frame reader; false when reading must stop here (paused or ended),
  // with the unused rest kept in pendingInput_.
  bool consume(char* data, std::size_t size);
  void end();
  net::Stream& stream();

  Writer& writer_;
  MessageSink& sink_;
  MessageReader frames_;
  std::string pendingInput_;  // bytes read past the last message handed over
  bool paused_ = false;
  bool consuming_ = false;  // inside onMessage(): resuming must not start a second reader
  bool ended_ = false;
  bool drained_ = false;  // the socket had nothing more after the last read
  bool peerClosedCleanly_ = false;
};

}  // namespace quorvel::ws
