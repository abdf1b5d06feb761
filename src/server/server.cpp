#include "server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "common/counters.h"
#include "common/error.h"
#include "net/tls_transport.h"
#include "common/limits.h"
#include "common/log.h"
#include "relay/relay.h"
#include "server/client_address.h"
#include "server/connection.h"
#include "server/drain.h"
#include "net/socket.h"
#include "server/listen_address.h"
#include "server/loop_carrier.h"
#include "server/memory_return.h"
#include "server/unfinished.h"

namespace quorvel::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

// Failures that pass: lack of descriptors or memory, or a connection that died in the queue.
bool isTemporary(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
    case EPROTO: case EPERM: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The cores this process may run on (taskset and cgroup cpusets included), at least one.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string endpointText(const tcp::endpoint& e) {
  std::string host = e.address().to_string();
  if (e.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port());
}

}  // namespace

struct Server::Impl {
  // Before the loops: the connection tasks they hold at destruction give their places back.
  Unfinished unfinished{limits::maxUnfinishedPerAddress, limits::maxUnfinishedBytes, limits::headDeadline,
                        limits::unfinishedLifetime};
  MemoryReturn memoryReturn;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<LoopCarrier> carrier;  // made by serve()
  std::optional<tcp::acceptor> acceptor;
  std::string localText;
  relay::Relay* relay = nullptr;
  ssl_ctx_st* tls = nullptr;
  TrustedProxies trusted{{}};
  std::optional<Error> failure;
  bool stopping = false;  // the drain closed the listening socket
  bool drained = false;
  std::size_t nextLoop = 0;
  // Whether accepted sockets come with the listener's TCP_NODELAY: found out on the first.
  enum class NoDelay { unknown, inherited, perSocket } noDelay = NoDelay::unknown;

  // Closes unfinished connections past their deadline, gives memory back after a burst (of
  // unfinished connections, or of members that left) and balances the loops over threads. A thread of its own: the event loops may be busy with
  // exactly the connections it is to close, and a trim would stall a loop's connections.
  void sweepForever() {
    static_assert(limits::unfinishedSweep % limits::loopBalanceEvery == std::chrono::milliseconds(0));
    constexpr auto balancesPerSweep = limits::unfinishedSweep / limits::loopBalanceEvery;
    bool statesReleased = false;
    for (long tick = 1;; ++tick) {
      std::this_thread::sleep_for(limits::loopBalanceEvery);
      carrier->rebalance();
      if (tick % balancesPerSweep != 0) continue;
      unfinished.sweep(std::chrono::steady_clock::now());
      std::size_t peak = unfinished.takePeak();
      // The reactors' idle states go back on the loops; the next round's trim returns them.
      if (statesReleased) malloc_trim(0);
      const auto members =
          relay == nullptr ? std::size_t{0} : static_cast<std::size_t>(std::max<std::int64_t>(0, relay->limiter.held()));
      statesReleased = memoryReturn.observe(peak, unfinished.bytes(), members);
      if (statesReleased)
        for (auto& c : contexts) {
          net::releaseIdleReactorMemory(*c);
          asio::post(*c, [] { compactThreadCache(); });
        }
    }
  }

  // Takes the queued connections, a batch per readiness so the loop that accepts also
  // gets to serve. accept4 sets the descriptor's mode and tells the peer in one call.
  asio::awaitable<void> acceptLoop() {
    constexpr int batch = limits::acceptBatch;
    std::chrono::milliseconds delay{0};
    const int listenFd = acceptor->native_handle();
    for (;;) {
      auto [waitError] = co_await acceptor->async_wait(tcp::acceptor::wait_read, token);
      if (waitError) {  // the listening socket itself is gone
        if (stopping) co_return;
        failure = Error("accept tcp " + localText + ": " +
                        systemReason(std::error_code(waitError.value(), std::system_category())));
        for (auto& c : contexts) c->stop();
        co_return;
      }
      for (int taken = 0; taken < batch; ++taken) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          if (error == EINTR) continue;
          counters::add(counters::acceptErrors);
          std::string text = "accept tcp " + localText + ": accept4: " + systemReason(std::error_code(error, std::system_category()));
          if (!isTemporary(error)) {
            failure = Error(text);
            for (auto& c : contexts) c->stop();
            co_return;
          }
          delay = delay.count() == 0 ? limits::acceptRetryFirst : std::min(delay * 2, limits::acceptRetryLongest);
          log::line("http: Accept error: " + text + "; retrying in " + durationText(delay));
          asio::steady_timer timer(acceptor->get_executor(), delay);
          co_await timer.async_wait(token);
          continue;
        }
        delay = std::chrono::milliseconds(0);
        asio::io_context& target = *contexts[nextLoop];
        tcp::endpoint peer;
        std::memcpy(peer.data(), &address, std::min<std::size_t>(length, peer.capacity()));
        // A trusted proxy speaks for many clients: its connections take no share of its
        // address's budget (the memory budget and the deadline still hold).
        const bool fromProxy = trusted.contains(peer);
        auto slot = std::make_shared<StreamSlot>(target);
        Unfinished::Ticket ticket = unfinished.admit(addressKey(address), connectionCharge + (tls ? handshakeCharge : 0),
                                                     closeOnLoop(slot),
                                                     fromProxy ? Unfinished::PerAddress::exempt : Unfinished::PerAddress::counted);
        if (!ticket) {
          // Over its address's budget: reset at once, so that neither side keeps any state.
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::close(fd);
          continue;
        }
        if (noDelay == NoDelay::unknown) {
          // Set on the listener; a kernel whose accepted sockets don't inherit it gets it
          // set on each of them.
          int on = 0;
          socklen_t size = sizeof on;
          bool inherited = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
          noDelay = inherited ? NoDelay::inherited : NoDelay::perSocket;
        }
        if (noDelay == NoDelay::perSocket) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        nextLoop = (nextLoop + 1) % contexts.size();
        boost::system::error_code ec;
        net::Socket socket = net::Socket::adopt(target, peer.protocol(), fd, ec);
        if (ec) continue;
        asio::co_spawn(target, serveConnection(std::move(socket), peer, *relay, tls, std::move(ticket), std::move(slot),
                                                       fromProxy ? &trusted : nullptr),
                       [](std::exception_ptr) {
          // A connection task that failed unexpectedly ends only that connection.
        });
      }
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::listen(std::string_view addr) {
  auto target = resolveListenAddress(addr);
  if (!target) return target.error();

  auto impl = std::make_unique<Impl>();
  unsigned cores = usableCores();
  for (unsigned i = 0; i < cores; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    // A loop's reactor (epoll, eventfd, timerfd) is otherwise made when its first connection
    // arrives, and failing then, out of descriptors, would end accepting altogether.
    asio::steady_timer makesTheReactor(*impl->contexts.back());
  }

  auto fail = [&](const char* op, const boost::system::error_code& ec) {
    std::string text = "listen tcp";
    if (!addr.empty()) text.append(" ").append(addr);
    text.append(": ").append(op).append(": ");
    text.append(systemReason(std::error_code(ec.value(), std::system_category())));
    return Error(std::move(text));
  };
  tcp::acceptor acceptor(*impl->contexts[0]);
  boost::system::error_code ec;
  tcp::endpoint endpoint = target->endpoint;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && target->dualStack) {  // no IPv6 here: every IPv4 interface instead
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit it on Linux; the accept loop checks that once.
  acceptor.set_option(tcp::no_delay(true), ec);
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(!target->dualStack), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  acceptor.non_blocking(true, ec);
  if (ec) return fail("listen", ec);
  impl->localText = endpointText(acceptor.local_endpoint(ec));
  impl->acceptor.emplace(std::move(acceptor));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::useTLS(ssl_ctx_st* context) { impl_->tls = context; }
void Server::route(relay::Relay& relay) { impl_->relay = &relay; }
void Server::trustProxies(std::vector<http::AddressRange> ranges) { impl_->trusted = TrustedProxies(std::move(ranges)); }
asio::io_context& Server::firstLoop() { return *impl_->contexts[0]; }

void Server::drainOnSignals(std::chrono::nanoseconds timeout, std::function<void()> announce) {
  if (impl_->relay == nullptr) return;
  if (timeout.count() <= 0) {
    server::stopOnSignals(*impl_->contexts[0]);
    return;
  }
  DrainPlan plan;
  plan.timeout = timeout;
  plan.stopAccepting = [this] {
    impl_->stopping = true;
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  };
  plan.announce = std::move(announce);
  plan.finished = [this] {
    impl_->drained = true;
    for (auto& c : impl_->contexts) c->stop();
  };
  plan.unfinished = &impl_->unfinished;
  plan.relay = impl_->relay;
  // The handlers are in place from here; a signal before serve() waits for the loop.
  server::drainOnSignals(*impl_->contexts[0], std::move(plan));
}

Result<void> Server::serve() {
  auto& contexts = impl_->contexts;
  std::vector<std::thread> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
  impl_->carrier = std::make_unique<LoopCarrier>(contexts);
  asio::post(*contexts[0], [] { reserveThreadCacheSpares(); });
  workers.emplace_back([this] { impl_->sweepForever(); });
  asio::co_spawn(*contexts[0], impl_->acceptLoop(), [this](std::exception_ptr unexpected) {
    if (!unexpected || impl_->failure) return;
    impl_->failure = Error("accept tcp " + impl_->localText + ": accepting stopped unexpectedly");
    for (auto& c : impl_->contexts) c->stop();
  });
  impl_->carrier->run();
  // Serving ends with a failure or after a drain, and the process ends with it: the other
  // loops' threads are left as they are until the caller exits.
  for (auto& w : workers) w.detach();
  (void)impl_->carrier.release();
  if (impl_->drained) return {};
  return impl_->failure ? *impl_->failure : Error("serving stopped");
}

}  // namespace quorvel::server
