#pragma once
#include <boost/asio/io_context.hpp>

#include <functional>

namespace quorvel::net {

// What it takes for one thread to serve a second io_context besides its own, without a
// thread blocked in that context's run(). Everything the context waits for (its sockets,
// its timers, handlers posted to it) shows as readiness of its reactor's epoll descriptor;
// the carrying thread watches that descriptor with its own loop and polls the context.
// Implemented beside the other Asio internals (asio_internals.cpp); on the public path
// (asio_path.h) no loop can be carried.

// The epoll descriptor of `loop`'s reactor, owned by the reactor; -1 on the public path.
int reactorDescriptor(boost::asio::io_context& loop);

// Call after a poll() of a carried `loop`. True when nothing but the reactor is left to run:
// from then on a handler posted to the loop from any thread interrupts the reactor, which
// makes its descriptor readable. False when handlers are already waiting: poll again.
// (A poll leaves the loop believing its reactor is already interrupted, as it would be in
// run(), so posts alone would not make the descriptor readable.)
bool awaitWakeups(boost::asio::io_context& loop);

// The carrying thread's watch on a carried loop's epoll descriptor, registered with the
// carrier's reactor. Edge-triggered: a wait completes once the descriptor has become
// readable since the wait before it; the first wait after start() completes at once. A loop
// polled until nothing is ready has read its epoll empty, so its next event makes the
// descriptor readable again; async_wait would re-arm the descriptor with an epoll_ctl for
// every wait instead.
// Used on the carrier's thread only.
class EdgeWatch {
 public:
  explicit EdgeWatch(boost::asio::io_context& carrier) : carrier_(carrier) {}
  ~EdgeWatch() { stop(); }
  EdgeWatch(const EdgeWatch&) = delete;
  EdgeWatch& operator=(const EdgeWatch&) = delete;

  // Registers `fd`, which stays the caller's to close. False when the reactor refuses it.
  bool start(int fd);
  // Calls `ready(true)` on the carrier's loop once the descriptor is readable, or
  // `ready(false)` when stop() comes first. One wait at a time.
  void await(std::function<void(bool)> ready);
  // Takes the descriptor out of the reactor; a pending wait then completes with false.
  void stop();
  bool started() const { return state_ != nullptr; }

 private:
  boost::asio::io_context& carrier_;
  int fd_ = -1;
  void* state_ = nullptr;  // the reactor's data for the descriptor
};

}  // namespace quorvel::net
