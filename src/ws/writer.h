#pragma once
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/spin_lock.h"
#include "net/loop_turn.h"
#include "net/stream.h"
#include "ws/shared_frame.h"

namespace quorvel::ws {

// What a writer needs from the connection that holds it.
class WriterOwner {
 public:
  // Keeps the connection, and so the writer, alive while the writer's work is pending.
  virtual std::shared_ptr<void> keepAlive() = 0;
  // Once, on the connection's loop, when a data write failed or stayed blocked for
  // writeTimeout; the socket is already closed.
  virtual void onWriteFailure() = 0;

 protected:
  ~WriterOwner() = default;
};

// The sending side of one WebSocket connection. Any thread may queue data frames with
// enqueue(); the writer sends them in order in its loop's writers' turn (net::LoopTurn, through
// the net::TurnWriter calls), batching whatever accumulated into one gathered write, and
// interleaves control replies at frame boundaries. Its deadlines (writeTimeout,
// controlTimeout) are those of the turn's timing(). Idle, it holds no buffers and no task.
//
// After a close frame nothing more is written: frames queued later are released unwritten.
// The closing sequence itself (ws::Closer, ws/closer.cpp) asks the writer for its close
// frame's fate and then drops what is left (dropAll).
class Writer final : public net::TurnWriter {
 public:
  // Frames waiting or being written. A few fit inline, so a connection that gets a
  // message now and then never allocates for it; a writer going idle keeps at most
  // keptFrames of storage.
  using FrameList = boost::container::small_vector<SharedFrame*, 2>;
  static constexpr std::size_t keptFrames = 16;

  Writer(net::Stream& stream, net::LoopTurn& turn, WriterOwner& owner)
      : stream_(stream), turn_(turn), owner_(owner) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a data frame; callable from any thread (also under a lock), never blocks. The
  // frame is released at once when the writer has failed or the connection is closing; frames
  // queued before start() wait. True when the writer was idle: the caller then calls wake()
  // (after releasing its locks), which has the writer run in its loop's next writers' turn
  // (net::LoopTurn::schedule).
  bool enqueue(SharedFrame& frame);
  void wake();
  // Lets the writer go; the handshake reply must be on the wire first.
  void start();

  // On the loop. A control reply (a pong, or a close frame with isClose) for the next frame
  // boundary; an idle writer sends it at once. Nothing follows a close frame.
  void queueControl(std::string frame, bool isClose);
  // On the loop. Our close frame: queued like a close reply once started; before start() it
  // waits for it, so the handshake reply always goes first.
  void queueClose(std::string frame);
  // From now on, frames are released unwritten.
  void refuseFrames();

  // The stream it writes to; the connection's reader and closer use it too.
  net::Stream& stream() { return stream_; }
  bool closeQueued() const { return closeQueued_; }
  bool closeSent() const { return closeSent_; }
  bool failed() const { return failed_; }
  // Gives a queued close frame up to controlTimeout to go out.
  boost::asio::awaitable<void> waitForCloseFrame();
  // Releases everything queued or in the batch and stops writing for good.
  void dropAll();

  // What the writers' turn calls (net::TurnWriter). Going idle in nextWrite() clears
  // scheduled_.
  net::LoopTurn& ownTurn() override { return turn_; }
  net::Transport& transport() override { return stream_.transport(); }
  void flush() override;
  int nextWrite(iovec* buffers, bool* deferred = nullptr) override;
  bool afterWrite(net::IoResult r) override;

 private:
  std::shared_ptr<Writer> keptAlive() { return std::shared_ptr<Writer>(owner_.keepAlive(), this); }
  void scheduleFlush();
  void fail();
  void releaseBatch();

  net::Stream& stream_;
  net::LoopTurn& turn_;
  WriterOwner& owner_;

  FrameList queue_;  // shared with other threads, under queueMu_
  // The lock and the flags share one word: every idle connection holds a writer.
  SpinLock queueMu_;        // held for a few instructions only
  bool started_ = false;    // under queueMu_: the writer may write
  bool scheduled_ = false;  // under queueMu_: a flush is posted, running or waiting for the socket
  bool closed_ = false;     // under queueMu_: failed or finishing, frames are released unwritten
  // The writer's own state from here on, touched only on the loop.
  bool batchHasClose_ : 1 = false;
  bool controlIsClose_ : 1 = false;
  bool closeQueued_ = false;
  bool closeSent_ = false;
  bool failed_ = false;
  FrameList batch_;
  std::string batchControl_;
  std::size_t batchOffset_ = 0;
  std::uint64_t batchId_ = 0;
  std::string control_;  // a control reply waiting for the next batch
  std::chrono::steady_clock::time_point controlSince_;
  std::unique_ptr<boost::asio::steady_timer> deadline_;  // created when a write first blocks
  std::uint64_t deadlineFor_ = UINT64_MAX;               // the batch the deadline is armed for
  boost::asio::steady_timer* closeWaiter_ = nullptr;
};

}  // namespace quorvel::ws
