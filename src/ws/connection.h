#pragma once
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/stream.h"
#include "ws/frame_codec.h"
#include "ws/outgoing.h"

namespace quorvel::ws {

namespace asio = boost::asio;

// How long one message write to a member may stay blocked before the member is dropped,
// and how long a control reply (pong, close) may wait for its turn or take to write.
inline constexpr std::chrono::seconds writeTimeout{5};
inline constexpr std::chrono::seconds controlTimeout{1};

// The server side of one WebSocket connection after the handshake. Its own task reads;
// any thread may queue data frames with send(). A writer on the connection's executor
// sends queued frames in order, batching whatever accumulated into one gathered write, and
// interleaves control replies at frame boundaries. Idle, it holds no buffers.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `headroom`: free bytes in front of every message returned by readMessage().
  Connection(std::unique_ptr<net::Stream> stream, std::uint64_t readLimit, std::size_t headroom);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next whole message, preceded by `headroom` unspecified bytes; nullopt once reading
  // has failed: the peer closed or broke a rule (the close reply is then queued), or the
  // connection was closed. Pings are answered and pongs ignored on the way.
  asio::awaitable<std::optional<std::string>> readMessage();

  // Queues a data frame; callable from any thread, never blocks. The frame is released at
  // once when the connection has failed or is finishing. Frames queued before start() wait.
  void send(SharedFrame& frame);

  // Lets the writer go: until then the connection may collect frames, but the handshake
  // reply must be the first thing on the wire.
  void start();

  net::Stream& stream() { return *stream_; }

  // Ends the connection from its own task: a queued close reply gets up to controlTimeout to
  // go out, then our side is shut down and the peer's remaining bytes are drained for up to
  // controlTimeout (so a reset does not destroy the close frame), then the socket is closed.
  asio::awaitable<void> finish();

 protected:
  // Called once, on the connection's executor, when a data write failed or stayed blocked
  // for writeTimeout; the socket is already closed.
  virtual void onWriteFailure() {}

 private:
  void scheduleFlush();
  void flush();
  void fail();
  void queueControl(std::string frame, bool isClose);
  void releaseBatch();

  std::unique_ptr<net::Stream> stream_;
  MessageReader reader_;
  std::string pendingInput_;  // bytes read past the last complete message

  // Shared with other threads, under queueMu_.
  std::mutex queueMu_;
  std::vector<SharedFrame*> queue_;
  bool started_ = false;    // the writer may write
  bool scheduled_ = false;  // a flush is posted, running or waiting for the socket
  bool closed_ = false;     // failed or finishing: frames are released unwritten

  // The writer's own state, touched only on the connection's executor.
  std::vector<SharedFrame*> batch_;
  std::string batchControl_;
  bool batchHasClose_ = false;
  std::size_t batchOffset_ = 0;
  std::uint64_t batchId_ = 0;
  std::string control_;  // a control reply waiting for the next batch
  bool controlIsClose_ = false;
  std::chrono::steady_clock::time_point controlSince_;
  bool closeQueued_ = false;
  bool closeSent_ = false;
  bool failed_ = false;
  std::unique_ptr<asio::steady_timer> deadline_;  // created when a write first blocks
  std::uint64_t deadlineFor_ = UINT64_MAX;        // the batch the deadline is armed for
  asio::steady_timer* finishWaiter_ = nullptr;
};

}  // namespace quorvel::ws
