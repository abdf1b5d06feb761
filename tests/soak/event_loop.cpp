/*
 * Runs descriptor events and one-shot timers on one thread. Each epoll entry carries its Pollable
 * as a raw pointer, which the loop calls but does not own. Timers sit in two maps that change
 * together: one ordered by due time for running, one by id for cancelling.
 */
#include "soak/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

namespace quorvel::soak {

EventLoop::EventLoop() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)), scratch_(new char[scratchSize]) {}

EventLoop::~EventLoop() {
  if (epollFd_ >= 0) ::close(epollFd_);
}

bool EventLoop::add(int fd, std::uint32_t events, Pollable* target) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = target;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::modify(int fd, std::uint32_t events, Pollable* target) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = target;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) { ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

EventLoop::TimerId EventLoop::after(Clock::duration delay, std::function<void()> callback) {
  TimerId id = nextTimer_++;
  auto due = Clock::now() + delay;
  timers_.emplace(std::make_pair(due, id), std::move(callback));
  timerDue_.emplace(id, due);
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto it = timerDue_.find(id);
  if (it == timerDue_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerDue_.erase(it);
}

void EventLoop::runOnce(Clock::duration limit) {
  auto now = Clock::now();
  auto wait = limit;
  if (!timers_.empty()) wait = std::min(wait, std::max(Clock::duration::zero(), timers_.begin()->first.first - now));
  // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the timer is due.
  auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();

  constexpr int batch = 256;
  epoll_event events[batch];
  int n = ::epoll_wait(epollFd_, events, batch, static_cast<int>(waitMs));
  // Events already fetched are still delivered after a remove(), so a target has to live until
  // this batch is done.
  for (int i = 0; i < n; ++i) static_cast<Pollable*>(events[i].data.ptr)->onEvents(events[i].events);

  // Only timers already due when this round began run now; those they set wait a round.
  now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // The timer leaves both maps before its callback runs, so the callback may set new timers, and
    // cancelling its own id does nothing.
    auto node = timers_.extract(timers_.begin());
    timerDue_.erase(node.key().second);
    node.mapped()();
  }
}

bool EventLoop::runUntil(const std::function<bool()>& done, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    // The 50 ms cap has `done` asked again regularly even when nothing happens.
    runOnce(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace quorvel::soak
