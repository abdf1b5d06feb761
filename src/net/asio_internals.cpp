// Everything of the server that reaches into Boost.Asio's internals, and nothing else: the
// socket state flags that adopt() sets, a read operation queued with the reactor itself
// (see reading_wait.h for why) whose completion runs inside its loop's turn (loop_turn.h), a
// look at the loop's queue of ready handlers (nothingReadyOn), the reactor's idle states,
// and what a carried loop needs (carried_loop.h: the reactor's epoll descriptor, the
// scheduler's interrupted flag, and a wait on that descriptor queued with another loop's
// reactor without re-arming it).
// Asio keeps these types out of its public interface, so they may change in any release:
// this file is compiled only with the Boost version they were checked against (configure
// picks asio_public.cpp elsewhere, see asio_path.h), and tests/net/asio_internals_test.cpp and
// tests/server/loop_carrier_test.cpp fail when they stop behaving as assumed.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/version.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "net/asio_path.h"
#include "net/carried_loop.h"
#include "net/loop_turn.h"
#include "net/reading_wait.h"
#include "net/socket.h"

static_assert(BOOST_VERSION == 108100,
              "net/asio_internals.cpp was written against Boost.Asio 1.81: check the socket state flags and "
              "reactor_op's perform/complete contract and the scheduler's handler queue of this version, then "
              "update the version here and in the top-level CMakeLists.txt");

namespace quorvel::net {

bool usesAsioInternals() { return true; }

Socket Socket::adopt(asio::io_context& loop, const asio::ip::tcp& protocol, int fd, boost::system::error_code& ec) {
  Socket socket(loop);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return socket;
  }
  // assign() assumes a descriptor of unknown origin: possibly blocking, possibly shared.
  namespace ops = asio::detail::socket_ops;
  auto& state = socket.impl_.get_implementation().state_;
  state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
  return socket;
}

namespace {

namespace detail = boost::asio::detail;

// Private members named through explicit instantiation, where access checking does not apply.
template <auto Member, typename Tag>
struct Expose {
  friend constexpr auto member(Tag) { return Member; }
};

struct HandlerQueue {
  friend constexpr auto member(HandlerQueue);
};
struct HandlerQueueLock {
  friend constexpr auto member(HandlerQueueLock);
};
struct ReactorTask {
  friend constexpr auto member(ReactorTask);
};
template struct Expose<&detail::scheduler::op_queue_, HandlerQueue>;
template struct Expose<&detail::scheduler::mutex_, HandlerQueueLock>;
template struct Expose<&detail::scheduler::task_operation_, ReactorTask>;

}  // namespace

// The scheduler queues the handlers of the events one poll found, then the reactor's task,
// which polls again: when the task is next, no ready event waits.
bool nothingReadyOn(boost::asio::io_context& loop) {
  auto& scheduler = boost::asio::use_service<detail::scheduler>(loop);
  detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member(HandlerQueueLock{}));
  auto& queue = scheduler.*member(HandlerQueue{});
  return queue.empty() || queue.front() == &(scheduler.*member(ReactorTask{}));
}

namespace {

class ReadingWaitOp final : public detail::reactor_op {
 public:
  ReadingWaitOp(LoopTurn& turn, int fd, std::shared_ptr<ReadingWaitTarget> target)
      : reactor_op(boost::system::error_code(), &ReadingWaitOp::perform, &ReadingWaitOp::complete),
        turn_(turn),
        fd_(fd),
        target_(std::move(target)) {}

 private:
  // Reports "exhausted" after a short read as well as at the end of the stream: the reactor
  // then skips its speculative attempt for the next wait, until an edge says bytes arrived.
  static status perform(reactor_op* base) {
    auto* op = static_cast<ReadingWaitOp*>(base);
    for (;;) {
      ssize_t n = ::recv(op->fd_, op->data_, sizeof op->data_, 0);
      if (n > 0) {
        op->bytes_transferred_ = static_cast<std::size_t>(n);
        return op->bytes_transferred_ < sizeof op->data_ ? done_and_exhausted : done;
      }
      if (n == 0) {
        op->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      op->ec_ = boost::system::error_code(errno, boost::system::system_category());
      return done;
    }
  }

  // `owner` is null when the loop is destroyed with the wait pending: then only free it.
  static void complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
    std::unique_ptr<ReadingWaitOp> op(static_cast<ReadingWaitOp*>(base));
    if (owner == nullptr) return;
    std::shared_ptr<ReadingWaitTarget> target = std::move(op->target_);
    std::size_t size = op->bytes_transferred_;
    bool drained = size < sizeof op->data_;
    LoopTurn& turn = op->turn_;
    if (!turn.beginReading()) {
      target->onReadingWait(op->ec_, op->data_, size, drained);
      return;
    }
    // The bytes are handed over from the operation, freed only after the call.
    target->onReadingWait(op->ec_, op->data_, size, drained);
    op.reset();
    turn.endReading();
  }

  LoopTurn& turn_;
  int fd_;
  std::shared_ptr<ReadingWaitTarget> target_;
  char data_[readingWaitBytes];
};

using Reactor = detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;
struct StatePool {
  friend constexpr auto member(StatePool);
};
struct StatePoolLock {
  friend constexpr auto member(StatePoolLock);
};
struct IdleStates {
  friend constexpr auto member(IdleStates);
};
template struct Expose<&Reactor::registered_descriptors_, StatePool>;
template struct Expose<&Reactor::registered_descriptors_mutex_, StatePoolLock>;
template struct Expose<&detail::object_pool<DescriptorState>::free_list_, IdleStates>;
struct ReactorFd {
  friend constexpr auto member(ReactorFd);
};
struct SchedulerInterrupted {
  friend constexpr auto member(SchedulerInterrupted);
};
template struct Expose<&Reactor::epoll_fd_, ReactorFd>;
template struct Expose<&detail::scheduler::task_interrupted_, SchedulerInterrupted>;

}  // namespace

void releaseIdleReactorMemory(asio::io_context& loop) {
  asio::post(loop, [&loop] {
    auto& reactor = boost::asio::use_service<Reactor>(loop);
    DescriptorState* idle = nullptr;
    {
      detail::conditionally_enabled_mutex::scoped_lock lock(reactor.*member(StatePoolLock{}));
      auto& pool = reactor.*member(StatePool{});
      std::swap(idle, pool.*member(IdleStates{}));
    }
    if (idle == nullptr) return;
    // A state freed since the reactor last looked for events may still be queued to run
    // with those events; after the next look none of these can be. Handlers posted now run
    // after it.
    asio::post(loop, [idle]() mutable {
      while (idle != nullptr) {
        DescriptorState* next = detail::object_pool_access::next(idle);
        detail::object_pool_access::destroy(idle);
        idle = next;
      }
    });
  });
}

int reactorDescriptor(asio::io_context& loop) { return boost::asio::use_service<Reactor>(loop).*member(ReactorFd{}); }

// The scheduler interrupts its reactor for a post only while task_interrupted_ is false,
// which run() sets when it is about to block in the reactor and poll() never does.
bool awaitWakeups(asio::io_context& loop) {
  auto& scheduler = boost::asio::use_service<detail::scheduler>(loop);
  detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member(HandlerQueueLock{}));
  auto& queue = scheduler.*member(HandlerQueue{});
  detail::operation* front = queue.front();
  if (front != &(scheduler.*member(ReactorTask{})) || detail::op_queue_access::next(front) != nullptr) return false;
  scheduler.*member(SchedulerInterrupted{}) = false;
  return true;
}

namespace {

// Completes as soon as the reactor reports the descriptor (or, started speculatively, when
// an event came while no wait was pending). Reporting "exhausted" keeps the next start from
// completing at once: only a new edge completes it.
class EdgeWaitOp final : public detail::reactor_op {
 public:
  explicit EdgeWaitOp(std::function<void(bool)> ready)
      : reactor_op(boost::system::error_code(), &EdgeWaitOp::perform, &EdgeWaitOp::complete),
        ready_(std::move(ready)) {}

 private:
  static status perform(reactor_op*) { return done_and_exhausted; }

  // `owner` is null when the loop is destroyed with the wait pending: then only free it.
  static void complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
    std::unique_ptr<EdgeWaitOp> op(static_cast<EdgeWaitOp*>(base));
    if (owner == nullptr) return;
    std::function<void(bool)> ready = std::move(op->ready_);
    bool readable = !op->ec_;
    op.reset();
    ready(readable);
  }

  std::function<void(bool)> ready_;
};

}  // namespace

bool EdgeWatch::start(int fd) {
  if (state_ != nullptr) return false;
  auto& reactor = boost::asio::use_service<Reactor>(carrier_);
  reactor.init_task();  // the loop looks at its epoll only once something asked it to
  Reactor::per_descriptor_data data = nullptr;
  if (reactor.register_descriptor(fd, data) != 0) {
    reactor.cleanup_descriptor_data(data);
    return false;
  }
  fd_ = fd;
  state_ = data;
  return true;
}

void EdgeWatch::await(std::function<void(bool)> ready) {
  auto& reactor = boost::asio::use_service<Reactor>(carrier_);
  auto data = static_cast<Reactor::per_descriptor_data>(state_);
  // Speculation allowed, and a read operation: the reactor then queues the wait without
  // touching the descriptor's registration (a wait of its own would re-arm it).
  reactor.start_op(Reactor::read_op, fd_, data, new EdgeWaitOp(std::move(ready)), false, true);
}

void EdgeWatch::stop() {
  if (state_ == nullptr) return;
  auto& reactor = boost::asio::use_service<Reactor>(carrier_);
  auto data = static_cast<Reactor::per_descriptor_data>(state_);
  reactor.deregister_descriptor(fd_, data, false);
  reactor.cleanup_descriptor_data(data);
  state_ = nullptr;
  fd_ = -1;
}

void Socket::startRead(detail::reactor_op* op) {
  auto& impl = impl_.get_implementation();
  auto& reactor = boost::asio::use_service<detail::reactor>(get_executor().context());
  reactor.start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
}

void startReadingWait(LoopTurn& turn, Socket& socket, std::shared_ptr<ReadingWaitTarget> target) {
  socket.startRead(new ReadingWaitOp(turn, socket.native_handle(), std::move(target)));
}

}  // namespace quorvel::net

