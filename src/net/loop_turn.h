#pragma once
#include <sys/uio.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <vector>

#include "common/limits.h"
#include "common/spin_lock.h"
#include "net/send_batch.h"
#include "net/timing.h"
#include "net/transport.h"

namespace boost::asio {
class io_context;
}

namespace quorvel::net {

class LoopTurn;

// Work that should run once its loop has handled the events that are ready now.
class AfterReadyEvents {
 public:
  virtual ~AfterReadyEvents() = default;
  // On the loop's thread, at the end of the reading wait's completion that deferred it.
  // `lastReady`: no other ready event waits behind this one, so the work should run now;
  // otherwise it should be posted, to run after them.
  virtual void afterReadyEvents(bool lastReady) = 0;
};

// What the writers' turn asks of a connection's writer (ws::Writer is one). All but
// lastWriteEnd()/stampWriteEnd() are called on the writer's loop's thread, from the turn.
class TurnWriter {
 public:
  // Buffers in one gathered write.
  static constexpr int maxWriteBuffers = IOV_MAX < 1024 ? IOV_MAX : 1024;

  // The turn of the writer's own loop: its turns run there unless that loop is carried.
  virtual LoopTurn& ownTurn() = 0;
  virtual Transport& transport() = 0;
  // The writer's next write: fills `buffers` (maxWriteBuffers of them) and returns how many,
  // or 0 when there is nothing to write (the writer went idle) or it failed. With
  // `deferred`, frames queued after the current batch are not taken: 0 is returned and
  // *deferred set, and the writer stays scheduled for the turn to run again later.
  virtual int nextWrite(iovec* buffers, bool* deferred = nullptr) = 0;
  // Takes the outcome of writing what nextWrite() gathered: true to go on writing, false
  // when the writer now waits for the socket or has failed.
  virtual bool afterWrite(IoResult result) = 0;
  // Writes until everything queued is out, the socket blocks or the writer fails.
  virtual void flush() = 0;

  // When the writer last finished writing (its batch's sends or the end of its turn, or a
  // write after waiting for its socket), in Timing::Clock ticks; read by whichever thread
  // wakes the writer next.
  Timing::Clock::rep lastWriteEnd() const { return lastWriteEnd_.load(std::memory_order_relaxed); }
  void stampWriteEnd(Timing::Clock::rep when) { lastWriteEnd_.store(when, std::memory_order_relaxed); }

 protected:
  ~TurnWriter() = default;

 private:
  std::atomic<Timing::Clock::rep> lastWriteEnd_{0};
};

// What runs when on one event loop, beyond Asio's own order of handlers: the work deferred to
// the end of a reading, the writers' turn with its coalescing window and batched sends, and
// the forwarding of both to a carrier's turn. One per io_context (an Asio service:
// LoopTurn::of); its state is touched only by the thread that runs its loop, but for
// schedule(), which any thread may call.
//
// Readings. A reading wait's completion (reading_wait.h) runs inside the turn: it calls
// beginReading() before it hands the bytes over and endReading() after. Work asked for
// meanwhile with deferToEndOfReading() runs at endReading(), in the order asked, instead of
// as a posted handler: a posted handler would make the loop poll for events once more,
// without waiting, before it ran; at the end of the last ready event the work can run at
// once, and the next poll may sleep. The relay path defers two things so: the writers' turn
// a message woke (schedule) and the sender's reading on once every member has its frame
// (relay::Session::goOnAfterDelivery).
//
// Writers. Writers woken together run together, in one turn for all of them: each sends
// everything that accumulated in one gathered write, instead of one write per frame and one
// task per writer, and the gathered writes are submitted together (SendBatch) where the
// kernel allows. When the turn runs depends on the writer that opens it:
// - a busy writer (it finished writing less than Timing::busyWriterSpan ago, or got more
//   frames while its turn was being sent): a coalescing window of Timing::coalesceWindow
//   opens, and the turn comes when it ends, so frames of several messages leave in one
//   gathered write. On loopback a write costs about the same for one small frame as for
//   ten; under heavy fan-out this keeps the CPU per delivery low.
// - any other writer: the turn comes as soon as the loop has handled the events that are
//   ready now. At chat rates a member seldom gets two messages within a window, so waiting
//   would only cost a timer, a second wake-up of the loop and latency. Woken by a message
//   read on this loop, the turn runs at the end of the last ready read (deferToEndOfReading).
// The span is ten windows so that a busy room's members stay busy through the gaps between
// its messages: with a span of one window (and writers stamped only when a whole turn had
// ended) a third of the turns under heavy fan-out opened at once, and its latency rose by a
// sixth.
//
// Carrying. While a loop is carried by another loop's thread (carried_loop.h,
// server/loop_carrier.h), its turn forwards to the carrier's: a reading of either loop
// defers into one list, and the writers of both loops share one window and one submission.
//
// On Asio's public path (asio_path.h) no reading runs inside a turn: deferToEndOfReading()
// always declines and the caller posts; no loop is carried.
//
// The turn also holds the Timing of its loop's writers. The server's loops get the defaults
// (LoopTurn::of); a test that wants other durations or its own clock makes the service
// itself first: boost::asio::make_service<net::LoopTurn>(loop, timing).
class LoopTurn final : public boost::asio::execution_context::service, private AfterReadyEvents {
 public:
  using key_type = LoopTurn;
  static inline boost::asio::execution_context::id id;

  // Makes the loop's batch for sending (SendBatch::create, or a stand-in in tests).
  using BatchFactory = BatchCreation (*)();

  explicit LoopTurn(boost::asio::execution_context& context, Timing timing = {},
                    BatchFactory makeBatch = &makeSendBatch);
  ~LoopTurn() override;
  // The turn of `loop`, made on first use. Looks the service up under Asio's lock: callers on
  // the relay path keep the reference.
  static LoopTurn& of(boost::asio::io_context& loop);

  boost::asio::io_context& loop() { return loop_; }
  const Timing& timing() const { return timing_; }

  // --- Readings ---

  // On the loop's thread, while a reading wait's completion runs (its target's onReadingWait,
  // or work deferred by it): has `work` called when the completion ends, after the work
  // deferred before it. False elsewhere: the caller posts. `work` must stay alive until it is
  // called, and asks only once until then.
  bool deferToEndOfReading(AfterReadyEvents& work);

  // The reading wait's completion, around the hand-over of its bytes. beginReading() is false
  // when a completion already runs (not expected: completions run one at a time, from the
  // loop); then the caller hands the bytes over without calling endReading(). endReading()
  // runs the deferred work, work deferred by it included; each is told whether this loop
  // has nothing ready ahead of its next poll.
  bool beginReading();
  void endReading();

  // --- Writers ---

  // Any thread. Runs `writer` in the next writers' turn of this loop (or of its carrier).
  void schedule(std::shared_ptr<TurnWriter> writer);
  // Runs the writers the open turn holds now: before a carried loop goes back to a thread of
  // its own, its carrier sends what it holds of that loop's writers. On this loop's thread.
  void runWritersNow();

  // --- Carrying ---

  // While `carrier`'s thread carries this loop: this turn forwards to the carrier's, and the
  // writers scheduled here so far move over. Called on the carrying thread while this loop
  // runs nowhere else; nullptr ends it.
  void carriedBy(LoopTurn* carrier);

 private:
  static BatchCreation makeSendBatch() { return SendBatch::create(); }
  void shutdown() override;
  // This turn, or its carrier's while it is carried.
  LoopTurn& effective() {
    LoopTurn* carrier = carrier_.load(std::memory_order_acquire);
    return carrier != nullptr ? *carrier : *this;
  }
  void schedule(std::shared_ptr<TurnWriter> writer, bool hadMoreDuringItsTurn);
  void startWindow();
  // The writers' turn, deferred to the end of a reading.
  void afterReadyEvents(bool lastReady) override;
  void runWriters();
  // At a turn, while the loop has no batch: makes one when an attempt is due.
  void tryBatch();
  // The turn's writes go out together, one system call per batch.
  void runWritersBatched();

  boost::asio::io_context& loop_;
  const Timing timing_;
  std::atomic<LoopTurn*> carrier_{nullptr};
  int joiners_ = 0;  // on the carrying thread: how many turns forward to this one

  // Readings, on the loop's thread.
  bool inReading_ = false;
  std::vector<AfterReadyEvents*> deferred_;

  // Writers scheduled from any thread, under mu_.
  SpinLock mu_;
  std::vector<std::shared_ptr<TurnWriter>> pending_;
  bool posted_ = false;  // a turn is due: deferred, posted or waiting for its window

  // The running turn, on the loop's thread.
  std::vector<std::shared_ptr<TurnWriter>> running_;
  boost::asio::steady_timer window_;
  // Made on the loop's thread at a turn: the thread that submits must own it. An attempt
  // that failed for want of descriptors or memory is repeated later, after a growing pause.
  BatchFactory makeBatch_;
  std::unique_ptr<SendBatch> batch_;
  bool batchNever_ = false;  // the kernel offers none that suits: never tried again
  Timing::Clock::time_point nextBatchAttempt_{};
  Timing::Clock::duration batchRetryPause_ = limits::batchRetryFirst;
  std::vector<std::size_t> sending_;  // which of running_ have writes in the batch, in its order
};

// Whether `loop` has no ready handler queued ahead of its next poll for events. Work deferred
// by a reading of a loop carried by another's thread asks the carrying loop too: its
// handlers of the same poll (readings of its own sockets) would add to the work, and should
// come first. Always false on the public path, which cannot tell.
bool nothingReadyOn(boost::asio::io_context& loop);

}  // namespace quorvel::net
