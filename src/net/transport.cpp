/*
 * Turns each recv or sendmsg on the borrowed descriptor into one IoResult: interrupted calls are
 * repeated here, a socket that is not ready becomes a "want" status, and other failures carry
 * errno.
 */
#include "net/transport.h"

#include <sys/socket.h>

#include <cerrno>

namespace quorvel::net {

IoResult PlainTransport::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    // recv also returns 0 when size is 0, so the caller must offer room or it is told of an end of
    // stream that never came.
    if (n == 0) return {IoStatus::eof, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::wantRead, 0, 0};
    return {IoStatus::error, 0, errno};
  }
}

IoResult PlainTransport::write(const iovec* buffers, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(buffers);
  msg.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    // MSG_NOSIGNAL: a peer that vanished must not raise SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::wantWrite, 0, 0};
    return {IoStatus::error, 0, errno};
  }
}

void PlainTransport::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace quorvel::net
