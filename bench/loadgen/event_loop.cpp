/*
 * Wraps one epoll instance in which each registration carries its Pollable pointer, so dispatch
 * needs no lookup by descriptor. The loop does not own these targets: one must stay alive while
 * registered and until a batch already holding its events has been dispatched.
 */
#include "event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace quorvel::bench {

EventLoop::EventLoop() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)), scratch_(new char[scratchSize]) {}

EventLoop::~EventLoop() {
  if (epollFd_ >= 0) ::close(epollFd_);
}

bool EventLoop::add(int fd, uint32_t events, Pollable* target) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = target;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::modify(int fd, uint32_t events, Pollable* target) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = target;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) { ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

int EventLoop::runOnce(int timeoutMs) {
  constexpr int batch = 128;
  epoll_event events[batch];
  int n = ::epoll_wait(epollFd_, events, batch, timeoutMs);
  // A failed wait gives -1, which skips this loop.
  for (int i = 0; i < n; ++i) static_cast<Pollable*>(events[i].data.ptr)->onEvents(events[i].events);
  return n < 0 ? 0 : n;
}

}  // namespace quorvel::bench
