/*
 * Starts TCP connects without waiting and later tells how they went. dial() returns a descriptor
 * that the caller owns, or a negative errno, and dialOutcome() is then asked until it gives a
 * result.
 */
#include "wire/dial.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::wire {

int dial(const sockaddr* address, socklen_t length, const DialOptions& options) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options.receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  if (options.source) {
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *options.source;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      // Saved first, because close() may change errno.
      const int err = errno;
      ::close(fd);
      return -err;
    }
  }
  // EINPROGRESS is the usual answer of a non-blocking connect, not a failure.
  if (::connect(fd, address, length) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

std::optional<int> dialOutcome(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  // A timeout of 0 only looks; the socket turns writable or reports an error once the connect is
  // decided.
  if (::poll(&ready, 1, 0) == 0) return std::nullopt;
  int err = 0;
  socklen_t length = sizeof err;
  // Reading SO_ERROR also clears it, so the outcome should be taken once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
  return err;
}

}  // namespace quorvel::wire
