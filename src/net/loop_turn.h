#pragma once
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quorvel::net {

// Work that should run once its loop has handled the events that are ready now.
class AfterReadyEvents {
 public:
  virtual ~AfterReadyEvents() = default;
  // On the loop's thread, at the end of the reading wait's completion that deferred it.
  // `lastReady`: no other ready event waits behind this one, so the work should run now;
  // otherwise it should be posted, to run after them.
  virtual void afterReadyEvents(bool lastReady) = 0;
};

// What runs when on one event loop, beyond Asio's own order of handlers. One per io_context
// (an Asio service: LoopTurn::of), touched only by the thread that runs its loop.
//
// A reading wait's completion (reading_wait.h) runs inside the turn: it calls beginReading()
// before it hands the bytes over and endReading() after. Work asked for meanwhile with
// deferToEndOfReading() runs at endReading(), in the order asked, instead of as a posted
// handler: a posted handler would make the loop poll for events once more, without waiting,
// before it ran; at the end of the last ready event the work can run at once, and the next
// poll may sleep. The relay path defers two things so: the writers' turn a message woke
// (ws::WriterQueue::schedule) and the sender's reading on once every member has its frame
// (relay::Session::goOnAfterDelivery).
//
// While a loop is carried by another loop's thread (carried_loop.h, server/loop_carrier.h),
// its turn forwards to the carrier's: a reading of either loop defers into one list, so the
// writers of both loops woken by the readings of one wake-up share one end.
//
// On Asio's public path (asio_path.h) no reading runs inside a turn: deferToEndOfReading()
// always declines and the caller posts.
class LoopTurn final : public boost::asio::execution_context::service {
 public:
  using key_type = LoopTurn;
  static inline boost::asio::execution_context::id id;

  explicit LoopTurn(boost::asio::execution_context& context);
  // The turn of `loop`, made on first use. Looks the service up under Asio's lock: callers on
  // the relay path keep the reference.
  static LoopTurn& of(boost::asio::io_context& loop);

  boost::asio::io_context& loop() { return loop_; }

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

  // While `carrier`'s thread carries this loop: this turn forwards to the carrier's. Called
  // on the carrying thread while this loop runs nowhere else; nullptr ends it.
  void carriedBy(LoopTurn* carrier);

 private:
  void shutdown() override;
  // This turn, or its carrier's while it is carried.
  LoopTurn& effective() {
    LoopTurn* carrier = carrier_.load(std::memory_order_acquire);
    return carrier != nullptr ? *carrier : *this;
  }

  boost::asio::io_context& loop_;
  std::atomic<LoopTurn*> carrier_{nullptr};
  bool inReading_ = false;
  std::vector<AfterReadyEvents*> deferred_;
};

// Whether `loop` has no ready handler queued ahead of its next poll for events. Work deferred
// by a reading of a loop carried by another's thread asks the carrying loop too: its
// handlers of the same poll (readings of its own sockets) would add to the work, and should
// come first. Always false on the public path, which cannot tell.
bool nothingReadyOn(boost::asio::io_context& loop);

}  // namespace quorvel::net
