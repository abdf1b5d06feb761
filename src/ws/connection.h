#pragma once
#include <sys/uio.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/spin_lock.h"
#include "net/loop_turn.h"
#include "net/reading_wait.h"
#include "net/stream.h"
#include "ws/frame_codec.h"
#include "ws/shared_frame.h"

namespace quorvel::ws {

namespace asio = boost::asio;

// The server side of one WebSocket connection after the handshake. It reads whole messages
// and hands them to onMessage(); the owner pauses reading while it waits (rate limits,
// delivery), which leaves further data in the socket so flow control slows the peer down.
// Any thread may queue data frames with enqueue(). A writer on the connection's executor sends
// queued frames in order, batching whatever accumulated into one gathered write, and
// interleaves control replies at frame boundaries. Idle, it holds no buffers and no task:
// only a pending wait (for a plain connection, a read of up to net::readingWaitBytes).
// Its writer runs in its loop's writers' turn (net::LoopTurn, through the net::TurnWriter
// calls); its deadlines (writeTimeout, controlTimeout) are those of the turn's timing().
class Connection : public std::enable_shared_from_this<Connection>,
                   private net::ReadingWaitTarget,
                   private net::TurnWriter {
 public:
  // Frames waiting or being written. A few fit inline, so a connection that gets a
  // message now and then never allocates for it; a writer going idle keeps at most
  // keptFrames of storage.
  using FrameList = boost::container::small_vector<SharedFrame*, 2>;
  static constexpr std::size_t keptFrames = 16;

  // `headroom`: free bytes in front of every message handed to onMessage().
  Connection(std::unique_ptr<net::Stream> stream, std::uint64_t readLimit, std::size_t headroom);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues a data frame; callable from any thread (also under a lock), never blocks. The
  // frame is released at once when the connection has failed or is finishing; frames queued
  // before start() wait. True when the writer was idle: the caller then calls wakeWriter()
  // (after releasing its locks), which has the writer run in its loop's next writers' turn
  // (net::LoopTurn::schedule).
  bool enqueue(SharedFrame& frame);
  void wakeWriter();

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
  net::LoopTurn& turn() { return turn_; }

 protected:
  // A whole message, preceded by `headroom` unspecified bytes (fragments joined, pings
  // answered, pongs ignored on the way).
  virtual void onMessage(std::string message) = 0;
  // Reading has ended for good: the peer closed or broke a rule (the close reply is then
  // queued), or the connection was closed. Called once.
  virtual void onReadEnd() = 0;
  // Called once, on the connection's executor, when a data write failed or stayed blocked
  // for writeTimeout; the socket is already closed.
  virtual void onWriteFailure() {}

 private:
  void readAvailable();
  void onReadingWait(const boost::system::error_code& ec, char* data, std::size_t size, bool drained) override;
  // Feeds bytes to the frame reader; false when reading must stop here (paused or ended),
  // with the unused rest kept in pendingInput_.
  bool consume(char* data, std::size_t size);
  void endReading();
  asio::awaitable<void> closeGracefully();
  void scheduleFlush();
  // What the writers' turn calls (net::TurnWriter). Going idle in nextWrite() clears
  // scheduled_.
  net::LoopTurn& ownTurn() override { return turn_; }
  net::Transport& transport() override { return stream_->transport(); }
  void flush() override;
  int nextWrite(iovec* buffers, bool* deferred = nullptr) override;
  bool afterWrite(net::IoResult r) override;
  void fail();
  void queueControl(std::string frame, bool isClose);
  void releaseBatch();

  std::unique_ptr<net::Stream> stream_;
  net::LoopTurn& turn_;
  MessageReader reader_;
  std::string pendingInput_;  // bytes read past the last message handed over
  bool paused_ = false;
  bool consuming_ = false;  // inside onMessage(): resuming must not start a second reader
  bool readEnded_ = false;
  bool drained_ = false;  // the socket had nothing more after the last read
  bool peerClosedCleanly_ = false;  // its close frame ended the last read, socket drained

  // Shared with other threads, under queueMu_.
  SpinLock queueMu_;  // held for a few instructions only
  FrameList queue_;
  bool started_ = false;    // the writer may write
  bool scheduled_ = false;  // a flush is posted, running or waiting for the socket
  bool closed_ = false;     // failed or finishing: frames are released unwritten

  // The writer's own state, touched only on the connection's executor.
  FrameList batch_;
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
