#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel::bench {

// Something registered with the loop that reacts to readiness of its descriptor.
class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual void onEvents(uint32_t events) = 0;
};

// A single-threaded epoll loop (level-triggered). Also owns the one read buffer that
// every connection of the thread shares, so idle connections hold no buffer.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool valid() const { return epollFd_ >= 0; }
  // Register, change or drop a descriptor; false (errno set) when epoll refuses.
  bool add(int fd, uint32_t events, Pollable* target);
  bool modify(int fd, uint32_t events, Pollable* target);
  void remove(int fd);
  // Waits at most timeoutMs (0 = poll) and dispatches; returns the number of events.
  int runOnce(int timeoutMs);

  char* scratch() { return scratch_.get(); }
  static constexpr std::size_t scratchSize = 256 * 1024;

 private:
  int epollFd_ = -1;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace quorvel::bench
