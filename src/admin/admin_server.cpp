#include "admin/admin_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "admin/admin_reply.h"
#include "common/error.h"
#include "common/limits.h"
#include "server/listen_address.h"
#include "server/unfinished.h"

namespace quorvel::admin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds acceptRetry{100};

// A descriptor closed when its owner goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Closes with a reset: nothing of the connection lingers in the kernel.
void resetAndClose(OwnedFd& fd) {
  linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  fd.reset();
}

// One admin connection: it reads one request head, writes the reply, shuts its sending side
// down and drains the peer until it closes, all before its deadline.
struct AdminConnection {
  OwnedFd fd;
  server::AddressKey peer;  // its share of the slots: an IPv4 address or an IPv6 /64
  Clock::time_point deadline;
  std::string received;
  std::size_t scanned = 0;
  std::string reply;
  std::size_t sent = 0;
  bool replied = false;  // the reply is complete in `reply`
  bool done = false;     // to be closed
};

}  // namespace

struct AdminServer::Impl {
  OwnedFd listener;
  OwnedFd wake;  // an eventfd: written by the destructor to stop the thread
  const Metrics* metrics = nullptr;
  std::list<AdminConnection> connections;
  std::thread thread;
  Clock::time_point listenerRestsUntil;

  void acceptAll(Clock::time_point now) {
    for (;;) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        // Out of descriptors, for instance: the listener stays readable, so it rests a
        // moment instead of waking every round at once.
        if (errno != EAGAIN && errno != EWOULDBLOCK) listenerRestsUntil = now + acceptRetry;
        return;
      }
      OwnedFd accepted(fd);
      const server::AddressKey peer = server::addressKey(address);
      const auto fromPeer = std::count_if(connections.begin(), connections.end(),
                                          [&](const AdminConnection& c) { return c.peer == peer; });
      if (connections.size() >= limits::adminMaxConnections ||
          static_cast<std::size_t>(fromPeer) >= limits::adminMaxPerAddress) {
        resetAndClose(accepted);
        continue;
      }
      AdminConnection& c = connections.emplace_back();
      c.fd = std::move(accepted);
      c.peer = peer;
      c.deadline = now + limits::adminHeadDeadline;
    }
  }

  void onReadable(AdminConnection& c, Clock::time_point now) {
    char buffer[limits::adminMaxHeadBytes];
    if (c.replied) {
      // Draining after the reply: whatever comes is discarded until the peer closes.
      ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.done = true;
      return;
    }
    ssize_t n = ::recv(c.fd.get(), buffer, limits::adminMaxHeadBytes - c.received.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      c.done = true;
      return;
    }
    if (n < 0) return;
    c.received.append(buffer, static_cast<std::size_t>(n));
    std::optional<std::string> reply = adminReply(c.received, c.scanned, *metrics);
    if (!reply) return;
    c.reply = std::move(*reply);
    c.replied = true;
    std::string().swap(c.received);
    c.deadline = now + limits::adminDeadline;
    onWritable(c);
  }

  void onWritable(AdminConnection& c) {
    while (c.sent < c.reply.size()) {
      ssize_t n = ::send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) c.done = true;
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    // All out: our end of the stream, then the peer's (closing with its input unread would
    // reset the connection and could destroy the reply).
    std::string().swap(c.reply);
    c.sent = 0;
    ::shutdown(c.fd.get(), SHUT_WR);
    c.deadline = std::min(c.deadline, Clock::now() + limits::lingerLimit);
  }

  void serve() {
    std::vector<pollfd> polled;
    for (;;) {
      Clock::time_point now = Clock::now();
      polled.clear();
      polled.push_back(pollfd{wake.get(), POLLIN, 0});
      // A negative descriptor is left out by poll().
      const bool listenerRests = now < listenerRestsUntil;
      polled.push_back(pollfd{listenerRests ? -1 : listener.get(), POLLIN, 0});
      Clock::time_point nearest = listenerRests ? listenerRestsUntil : Clock::time_point::max();
      for (AdminConnection& c : connections) {
        bool writing = c.replied && c.sent < c.reply.size();
        polled.push_back(pollfd{c.fd.get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0});
        nearest = std::min(nearest, c.deadline);
      }
      int timeout = -1;
      if (nearest != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      int ready = ::poll(polled.data(), polled.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        // Nothing here can make poll fail for good; give the system a moment and go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (polled[0].revents != 0) return;
      now = Clock::now();
      // The connections in `polled` are those of the list at the start of the round, in order.
      std::size_t index = 2;
      for (auto it = connections.begin(); it != connections.end() && index < polled.size(); ++it, ++index) {
        short events = polled[index].revents;
        if (events == 0) continue;
        bool writing = it->replied && it->sent < it->reply.size();
        if (writing) onWritable(*it);
        else if (events & (POLLIN | POLLHUP | POLLERR)) onReadable(*it, now);
      }
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->done) {
          it = connections.erase(it);
        } else if (it->deadline <= now) {
          resetAndClose(it->fd);  // too slow, or still sending after the reply
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      if (polled[1].revents != 0) acceptAll(now);
    }
  }
};

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AdminServer::~AdminServer() {
  if (impl_->thread.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
    impl_->thread.join();
  }
}

void AdminServer::start() {
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

Result<std::unique_ptr<AdminServer>> AdminServer::listen(std::string_view addr, const Metrics& metrics) {
  auto target = server::resolveListenAddress(addr);
  if (!target) return target.error();
  auto fail = [&](const char* op, int error) {
    std::string text = "listen tcp";
    if (!addr.empty()) text.append(" ").append(addr);
    text.append(": ").append(op).append(": ").append(systemReason(std::error_code(error, std::system_category())));
    return Error(std::move(text));
  };

  auto impl = std::make_unique<Impl>();
  impl->metrics = &metrics;
  boost::asio::ip::tcp::endpoint endpoint = target->endpoint;
  impl->listener = OwnedFd(::socket(endpoint.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (impl->listener.get() < 0 && target->dualStack) {  // no IPv6 here: every IPv4 interface instead
    endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), endpoint.port());
    impl->listener = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  const int fd = impl->listener.get();
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (endpoint.address().is_v6()) {
    int v6Only = target->dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
  }
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail("bind", errno);
  if (::listen(fd, 64) != 0) return fail("listen", errno);
  impl->wake = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl->wake.get() < 0) return fail("eventfd", errno);
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

}  // namespace quorvel::admin
