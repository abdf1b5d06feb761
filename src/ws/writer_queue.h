#pragma once
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/spin_lock.h"
#include "net/loop_turn.h"
#include "net/send_batch.h"
#include "ws/timing.h"

namespace quorvel::ws {

class Connection;

// The connections of one event loop whose writers have frames to send. Writers woken together
// run together, from one task for all of them: each sends everything that accumulated in one
// gathered write, instead of one write per frame and one task per writer, and the gathered
// writes are submitted together (net::SendBatch) where the kernel allows.
//
// When they run depends on the writer that opens the turn:
// - a busy writer (it finished writing less than Timing::busyWriterSpan ago, or got more
//   frames while its turn was being sent): a coalescing window of Timing::coalesceWindow
//   opens, and the turn comes when it ends, so frames of several messages leave in one
//   gathered write. On loopback a write costs about the same for one small frame as for
//   ten; under heavy fan-out this keeps the CPU per delivery low.
// - any other writer: the turn comes as soon as the loop has handled the events that are
//   ready now. At chat rates a member seldom gets two messages within a window, so waiting
//   would only cost a timer, a second wake-up of the loop and latency. Woken by a message
//   read on this loop, the turn runs at the end of the last ready read
//   (net::LoopTurn::deferToEndOfReading) rather than as a posted handler, which would cost
//   the loop one more poll for events first.
// The span is ten windows so that a busy room's members stay busy through the gaps between
// its messages: with a span of one window (and writers stamped only when a whole turn had
// ended) a third of the turns under heavy fan-out opened at once, and its latency rose by a
// sixth.
//
// The queue also holds the Timing of its loop's connections. The server's loops get the
// defaults (use_service); a test that wants other durations makes the service itself first:
// boost::asio::make_service<WriterQueue>(loop, timing).
class WriterQueue final : public boost::asio::execution_context::service, private net::AfterReadyEvents {
 public:
  using key_type = WriterQueue;
  static inline boost::asio::execution_context::id id;

  // Makes the loop's batch for sending (net::SendBatch::create, or a stand-in in tests).
  using BatchFactory = net::BatchCreation (*)();

  explicit WriterQueue(boost::asio::execution_context& context, Timing timing = {},
                       BatchFactory makeBatch = &makeSendBatch);
  ~WriterQueue() override;

  // Any thread. Runs `connection`'s writer soon on this queue's loop.
  void schedule(std::shared_ptr<Connection> connection);

  const Timing& timing() const { return timing_; }

  // While this queue's loop is carried by another loop's thread (server/loop_carrier.h),
  // its writers join `carrier`'s windows, so one window and one submission serve both
  // loops. Call on the carrying thread; what was scheduled here moves over. nullptr ends it.
  void joinWindowsOf(WriterQueue* carrier);
  // Runs the open window's writers now: before a carried loop's writers go back to a thread
  // of their own, the carrier sends what it holds of theirs. Call on this queue's loop.
  void flushNow();

 private:
  static net::BatchCreation makeSendBatch() { return net::SendBatch::create(); }
  void shutdown() override;
  using Clock = Timing::Clock;
  void schedule(std::shared_ptr<Connection> connection, bool hadMoreDuringItsTurn);
  void startWindow();
  void afterReadyEvents(bool lastReady) override;
  // At a window's start, while the loop has no batch: makes one when an attempt is due.
  void tryBatch();
  void drain();
  // The window's writes of plain connections go out together, one system call per batch.
  void drainBatched();

  boost::asio::io_context& loop_;
  net::LoopTurn& turn_;
  const Timing timing_;
  std::atomic<WriterQueue*> carrier_{nullptr};
  int joiners_ = 0;  // on the carrying thread: how many queues join this one's turns
  SpinLock mu_;
  std::vector<std::shared_ptr<Connection>> pending_;
  std::vector<std::shared_ptr<Connection>> running_;
  bool posted_ = false;  // a window is open or being opened
  boost::asio::steady_timer window_;
  // Made on the loop's thread at a window: the thread that submits must own it. An attempt
  // that failed for want of descriptors or memory is repeated later, after a growing pause.
  BatchFactory makeBatch_;
  std::unique_ptr<net::SendBatch> batch_;
  bool batchNever_ = false;  // the kernel offers none that suits: never tried again
  std::chrono::steady_clock::time_point nextBatchAttempt_{};
  std::chrono::steady_clock::duration batchRetryPause_ = limits::batchRetryFirst;
  std::vector<Connection*> sending_;  // whose writes are in the batch, in its order
};

}  // namespace quorvel::ws
