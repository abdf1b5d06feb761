#include "server/loop_carrier.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "net/carried_loop.h"
#include "net/loop_turn.h"
#include "server/memory_return.h"

namespace quorvel::server {

namespace asio = boost::asio;

struct LoopCarrier::Watch {
  explicit Watch(asio::io_context& first) : edges(first) {}
  ~Watch() {
    edges.stop();
    if (fd >= 0) ::close(fd);
  }
  // A duplicate of the carried loop's epoll descriptor, registered with the first loop only
  // while the loop is carried: the loop's own thread keeps that epoll busy, and every event
  // in it would wake the first loop for nothing.
  int fd = -1;
  net::EdgeWatch edges;
  // On the first loop's thread only. A wait from before the last change is ignored.
  bool carried = false;
  unsigned generation = 0;
};

namespace {

clockid_t threadClock() {
  clockid_t id = CLOCK_THREAD_CPUTIME_ID;
  pthread_getcpuclockid(pthread_self(), &id);
  return id;
}

double seconds(std::optional<clockid_t> clock) {
  timespec t{};
  if (!clock || clock_gettime(*clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

LoopCarrier::LoopCarrier(std::vector<std::unique_ptr<asio::io_context>>& loops)
    : loops_(loops),
      watches_(loops.size()),
      workers_(loops.size()),
      states_(loops.size(), State::toCarried),  // settled by run()
      clocks_(loops.size()),
      lastCpu_(loops.size(), 0) {}

LoopCarrier::~LoopCarrier() {
  // Reached only in tests: the server's process ends with the loops' threads running.
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    if (!workers_[i].joinable()) continue;
    {
      std::lock_guard lock(mu_);
      states_[i] = State::quitting;
    }
    changed_.notify_all();
    loops_[i]->stop();
    workers_[i].join();
  }
}

void LoopCarrier::run() {
  {
    std::lock_guard lock(mu_);
    clocks_[0] = threadClock();
  }
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    // Without a descriptor to watch (none left to duplicate, or none known on Asio's public
    // path), the loop keeps a thread.
    int reactor = net::reactorDescriptor(*loops_[i]);
    int fd = reactor < 0 ? -1 : ::fcntl(reactor, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      watches_[i] = std::make_unique<Watch>(*loops_[0]);
      watches_[i]->fd = fd;
    }
    {
      std::lock_guard lock(mu_);
      states_[i] = watches_[i] ? State::toCarried : State::handedOver;
    }
    workers_[i] = std::thread([this, i] { workerMain(i); });
    if (watches_[i]) asio::post(*loops_[0], [this, i] { startCarrying(i); });
  }
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  loops_[0]->run();
}

void LoopCarrier::workerMain(std::size_t index) {
  reserveThreadCacheSpares();
  {
    std::lock_guard lock(mu_);
    clocks_[index] = threadClock();
  }
  asio::io_context& loop = *loops_[index];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return states_[index] == State::handedOver || states_[index] == State::quitting; });
      if (states_[index] == State::quitting) return;
      // Taken here, not by the hand-over: a carry() may follow at once and must find the
      // thread about to run the loop.
      states_[index] = State::own;
    }
    loop.restart();
    loop.run();
    {
      std::lock_guard lock(mu_);
      // Stopped from outside: the server is ending.
      if (states_[index] != State::toCarried) return;
    }
    asio::post(*loops_[0], [this, index] { startCarrying(index); });
  }
}

void LoopCarrier::startCarrying(std::size_t index) {
  asio::io_context& loop = *loops_[index];
  Watch& w = *watches_[index];
  if (!w.edges.start(w.fd)) {  // the first loop cannot watch it: it keeps its own thread
    {
      std::lock_guard lock(mu_);
      states_[index] = State::handedOver;
    }
    changed_.notify_all();
    return;
  }
  loop.restart();
  net::LoopTurn::of(loop).carriedBy(&net::LoopTurn::of(*loops_[0]));
  w.carried = true;
  ++w.generation;
  watch(index);
  pollCarried(index);
  std::lock_guard lock(mu_);
  states_[index] = State::carried;
}

void LoopCarrier::stopCarrying(std::size_t index) {
  Watch& w = *watches_[index];
  w.carried = false;
  ++w.generation;
  w.edges.stop();  // cancels the wait, which then sees `carried` false
  // Writers of this loop that the first loop's turn holds are sent now, while no other
  // thread runs this loop; from here on they are scheduled on their own loop. One that joins
  // the first loop's queue after all (scheduled from another loop's thread, or left over by a
  // partial write) is handed back to its own by the turn that finds it.
  net::LoopTurn::of(*loops_[0]).runWritersNow();
  net::LoopTurn::of(*loops_[index]).carriedBy(nullptr);
  {
    std::lock_guard lock(mu_);
    states_[index] = State::handedOver;
  }
  changed_.notify_all();
}

void LoopCarrier::watch(std::size_t index) {
  Watch& w = *watches_[index];
  // Armed before each poll: whatever becomes ready after the poll looked is a new edge.
  w.edges.await([this, index, generation = w.generation](bool readable) {
    Watch& current = *watches_[index];
    if (!readable || !current.carried || current.generation != generation) return;
    watch(index);
    pollCarried(index);
  });
}

void LoopCarrier::pollCarried(std::size_t index) {
  asio::io_context& loop = *loops_[index];
  for (;;) {
    loop.poll();
    if (loop.stopped() || net::awaitWakeups(loop)) return;
  }
}

void LoopCarrier::release(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    if (index == 0 || index >= states_.size() || states_[index] != State::carried) return;
    states_[index] = State::toOwn;
  }
  asio::post(*loops_[0], [this, index] { stopCarrying(index); });
}

void LoopCarrier::carry(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    if (index == 0 || index >= states_.size() || states_[index] != State::own || !watches_[index]) return;
    states_[index] = State::toCarried;
  }
  // Stopped from inside, so that the stop cannot come before the thread's restart().
  asio::io_context& loop = *loops_[index];
  asio::post(loop, [&loop] { loop.stop(); });
}

std::optional<std::size_t> LoopCarrier::ownThreads() const {
  std::lock_guard lock(mu_);
  std::size_t own = 0;
  for (std::size_t i = 1; i < states_.size(); ++i) {
    if (states_[i] != State::own && states_[i] != State::carried) return std::nullopt;
    own += states_[i] == State::own ? 1 : 0;
  }
  return own;
}

void LoopCarrier::rebalance() {
  if (loops_.size() < 2) return;
  std::vector<std::optional<clockid_t>> clocks;
  std::vector<bool> own(loops_.size(), false);
  bool settled = true;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    clocks = clocks_;
    for (std::size_t i = 1; i < states_.size(); ++i) {
      own[i] = states_[i] == State::own;
      settled = settled && (states_[i] == State::own || states_[i] == State::carried);
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::vector<double> busy(loops_.size(), 0);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    double cpu = seconds(clocks[i]);
    if (lastWall_ > 0 && wall > lastWall_) busy[i] = (cpu - lastCpu_[i]) / (wall - lastWall_);
    lastCpu_[i] = cpu;
  }
  bool first = lastWall_ == 0;
  lastWall_ = wall;
  if (first || !settled) return;
  LoopBalance::Step step = balance_.next(busy, own);
  if (step.kind == LoopBalance::Step::Kind::release) release(step.loop);
  if (step.kind == LoopBalance::Step::Kind::carry) carry(step.loop);
}

}  // namespace quorvel::server
