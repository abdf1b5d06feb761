/*
 * Runs a one-connection TCP server on a thread of its own. start() binds and listens before it
 * launches the thread, so port() is valid and clients can connect once it returns. The thread
 * waits for a client, gathers the request head and runs the script, which writes through send().
 * stop_ is shared by both sides, and polls and blocked writes wake about every 50 ms to check it.
 */
#include "client/hostile_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::test {

Result<std::unique_ptr<HostileServer>> HostileServer::start(Script script) {
  std::unique_ptr<HostileServer> server(new HostileServer());
  server->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listenFd_ < 0) return Error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0, so the kernel picks a free port; getsockname() reads it back into
  // address.
  if (::bind(server->listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listenFd_, 4) != 0 ||
      ::getsockname(server->listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return Error("cannot listen on loopback");
  server->port_ = ntohs(address.sin_port);
  HostileServer* self = server.get();
  // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved because the
  // object itself does not move.
  server->thread_ = std::thread([self, script = std::move(script)] { self->serve(script); });
  return server;
}

HostileServer::~HostileServer() {
  stop_.store(true);
  // Join before closing, as the thread may still be using both descriptors. After a failed start()
  // there is no thread to join.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void HostileServer::serve(const Script& script) {
  pollfd ready{listenFd_, POLLIN, 0};
  while (!stop_.load()) {
    if (::poll(&ready, 1, 50) == 1) break;
  }
  if (stop_.load()) return;
  fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return;
  // Writes wait at most this long, so that a stop is noticed while the client reads nothing.
  timeval wait{0, 50 * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::string request;
  char buffer[4096];
  // The head may arrive in pieces, so the search covers everything gathered so far and finds a
  // terminator split across two reads.
  while (request.find("\r\n\r\n") == std::string::npos && !stop_.load()) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, 50) != 1) continue;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (!stop_.load()) script(*this, request);
  ::shutdown(fd_, SHUT_RDWR);
}

bool HostileServer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stop_.load()) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A write that hits the send timeout fails with EAGAIN; looping checks stop_ again before
    // retrying.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quorvel::test
