#pragma once
#include <boost/asio/io_context.hpp>

#include <time.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/loop_balance.h"

namespace quorvel::server {

// Decides how many threads serve the event loops, and moves loops between threads. Every
// loop keeps its connections for life; what changes is which thread runs it. Loops beyond
// the first start carried by the first loop's thread: that thread watches each carried
// loop's reactor descriptor (net/carried_loop.h) and polls the loop when it is readable,
// and the carried loops' writers join the first loop's coalescing windows. A light load
// then wakes one thread, and one window and one io_uring submission serve every loop.
// When that thread gets busy (LoopBalance), a carried loop goes back to a thread of its own;
// when load falls, it is carried again.
//
// Handing a loop over happens on the first loop's thread, in a gap between its handlers:
// from a thread of its own, the loop is stopped from inside (a handler posted to it), and
// the thread then asks the first loop to carry it; to a thread of its own, the first loop
// stops watching it, sends the writers it holds of that loop, and wakes the thread.
class LoopCarrier {
 public:
  // `loops[0]` is run by the caller of run(); `loops` must outlive the carrier.
  explicit LoopCarrier(std::vector<std::unique_ptr<boost::asio::io_context>>& loops);
  ~LoopCarrier();
  LoopCarrier(const LoopCarrier&) = delete;
  LoopCarrier& operator=(const LoopCarrier&) = delete;

  // Runs the first loop on this thread, carrying the others, until it is stopped. The
  // other loops' threads are left parked or running; the process is expected to end.
  void run();

  // From any one thread, regularly: samples the threads' CPU time and hands a loop over
  // when the balance says so.
  void rebalance();

  // Test hooks, from any thread: hand loop `index` (not 0) to its own thread, or back to
  // the first loop's. Asynchronous; ownThreads() tells when it is done.
  void release(std::size_t index);
  void carry(std::size_t index);
  // How many loops run on threads of their own (0 while the first thread carries all), once
  // no hand-over is under way.
  std::optional<std::size_t> ownThreads() const;

 private:
  struct Watch;
  // carried → (release) toOwn → (first thread) handedOver → (loop's thread) own → (carry)
  // toCarried → (loop's thread, then first thread) carried.
  enum class State { carried, toOwn, handedOver, own, toCarried, quitting };

  void workerMain(std::size_t index);
  // On the first loop's thread.
  void startCarrying(std::size_t index);
  void stopCarrying(std::size_t index);
  void watch(std::size_t index);
  void pollCarried(std::size_t index);

  std::vector<std::unique_ptr<boost::asio::io_context>>& loops_;
  std::vector<std::unique_ptr<Watch>> watches_;  // [0] unused
  std::vector<std::thread> workers_;             // [0] unused
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<State> states_;  // under mu_
  bool started_ = false;       // under mu_: run() made the watches
  std::vector<std::optional<clockid_t>> clocks_;  // under mu_: each thread's CPU clock, once known
  // rebalance()'s own.
  LoopBalance balance_;
  std::vector<double> lastCpu_;  // seconds, per thread, at the previous rebalance()
  double lastWall_ = 0;
};

}  // namespace quorvel::server
