#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quorvel::soak {

using Clock = std::chrono::steady_clock;

// Something registered with the loop that reacts to readiness of its descriptor.
class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual void onEvents(std::uint32_t events) = 0;
};

// The soak's single-threaded epoll loop (level-triggered) with one-shot timers. Every
// client connection and every scheduled step of the soak runs on it, so the bookkeeping
// needs no locks.
class EventLoop {
 public:
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool valid() const { return epollFd_ >= 0; }
  // Register, change or drop a descriptor; false (errno set) when epoll refuses.
  bool add(int fd, std::uint32_t events, Pollable* target);
  bool modify(int fd, std::uint32_t events, Pollable* target);
  void remove(int fd);

  // Runs `callback` once, `delay` from now. The id cancels it.
  TimerId after(Clock::duration delay, std::function<void()> callback);
  void cancel(TimerId id);

  // Waits for readiness or the next timer, at most `limit`, and runs what is due.
  void runOnce(Clock::duration limit);
  // Runs until `done` holds or `limit` has passed; returns whether `done` held.
  bool runUntil(const std::function<bool()>& done, Clock::duration limit);

  // One read buffer shared by every connection of the loop.
  char* scratch() { return scratch_.get(); }
  static constexpr std::size_t scratchSize = 256 * 1024;

 private:
  int epollFd_ = -1;
  std::unique_ptr<char[]> scratch_;
  TimerId nextTimer_ = 1;
  // Keyed by due time, then id, so timers due at the same moment run in the order set.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Clock::time_point> timerDue_;
};

}  // namespace quorvel::soak
