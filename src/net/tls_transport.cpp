#include "net/tls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace quorvel::net {
namespace {

// One TLS record's worth: enough to batch many small frames into one record.
constexpr std::size_t gatherLimit = 16 * 1024;

// One per thread rather than one per connection: the gathered bytes only matter during a
// single SSL_write_ex call (OpenSSL has taken them into its own record buffer when it returns,
// and a retry after a "want" status gathers the same bytes again), so a connection that goes
// idle after a burst keeps none of it.
std::string& gatherBuffer() {
  thread_local std::string buffer;
  return buffer;
}

std::string openSSLReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return std::string("tls: ") + reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

std::unique_ptr<TLSTransport> TLSTransport::create(ssl_ctx_st* context, int fd) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  return std::unique_ptr<TLSTransport>(new TLSTransport(ssl, fd));
}

TLSTransport::~TLSTransport() { SSL_free(ssl_); }

IoResult TLSTransport::outcome(int ret) {
  int code = SSL_get_error(ssl_, ret);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return {IoStatus::wantRead, 0, 0};
    case SSL_ERROR_WANT_WRITE:
      return {IoStatus::wantWrite, 0, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {IoStatus::eof, 0, 0};
    case SSL_ERROR_SYSCALL: {
      int err = errno;
      unsigned long queued = ERR_get_error();
      ERR_clear_error();
      if (queued != 0) {
        failure_ = openSSLReason(queued);
        return {IoStatus::error, 0, EPROTO};
      }
      if (err == 0 || ret == 0) {  // the peer went away without close_notify
        failure_ = "EOF";
        return {IoStatus::eof, 0, 0};
      }
      failure_ = systemReason(std::error_code(err, std::system_category()));
      return {IoStatus::error, 0, err};
    }
    default: {
      unsigned long queued = ERR_get_error();
      ERR_clear_error();
      failure_ = queued != 0 ? openSSLReason(queued) : "tls: handshake failure";
      return {IoStatus::error, 0, EPROTO};
    }
  }
}

IoResult TLSTransport::read(char* buffer, std::size_t size) {
  std::size_t n = 0;
  ERR_clear_error();
  int ret = SSL_read_ex(ssl_, buffer, size, &n);
  if (ret == 1) return {IoStatus::ok, n, 0};
  return outcome(ret);
}

IoResult TLSTransport::write(const iovec* buffers, int count) {
  const char* data = static_cast<const char*>(buffers[0].iov_base);
  std::size_t size = buffers[0].iov_len;
  if (count > 1 && size < gatherLimit) {
    // Deterministic for the same buffers, so a retry offers the same bytes.
    std::string& gather = gatherBuffer();
    gather.clear();
    for (int i = 0; i < count && gather.size() < gatherLimit; ++i) {
      std::size_t room = gatherLimit - gather.size();
      std::size_t take = buffers[i].iov_len < room ? buffers[i].iov_len : room;
      gather.append(static_cast<const char*>(buffers[i].iov_base), take);
    }
    data = gather.data();
    size = gather.size();
  }
  std::size_t n = 0;
  ERR_clear_error();
  int ret = SSL_write_ex(ssl_, data, size, &n);
  if (ret == 1) return {IoStatus::ok, n, 0};
  return outcome(ret);
}

void TLSTransport::shutdownWrite() {
  ERR_clear_error();
  SSL_shutdown(ssl_);  // close_notify, best effort
  ::shutdown(fd_, SHUT_WR);
}

IoResult TLSTransport::handshakeStep() {
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return {IoStatus::ok, 0, 0};
  IoResult r = outcome(ret);
  if (r.status == IoStatus::eof) {
    r.status = IoStatus::error;
    if (failure_.empty()) failure_ = "EOF";
  }
  return r;
}

boost::asio::awaitable<std::string> acceptTLS(Stream& stream, TLSTransport& tls) {
  // A plain HTTP request in place of a TLS record gets a readable answer. Look at the first
  // five bytes without taking them; TLS reads them again.
  char head[5];
  ssize_t have = 0;
  for (;;) {
    have = ::recv(stream.fd(), head, sizeof head, MSG_PEEK);
    if (have >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (errno == EINTR) continue;
    if (!co_await stream.waitFor(IoStatus::wantRead)) co_return "EOF";
  }
  if (have == 0) co_return "EOF";
  // Requests arrive whole in practice; a first packet shorter than five bytes goes to TLS.
  if (have == static_cast<ssize_t>(sizeof head)) {
    std::string_view start(head, sizeof head);
    for (std::string_view http : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
      if (start != http) continue;
      PlainTransport plain(stream.fd());
      std::string_view reply = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      while (!reply.empty()) {
        iovec v{const_cast<char*>(reply.data()), reply.size()};
        IoResult r = plain.write(&v, 1);
        if (r.status == IoStatus::ok) {
          reply.remove_prefix(r.bytes);
        } else if (r.status != IoStatus::wantWrite || !co_await stream.waitFor(r.status)) {
          break;
        }
      }
      co_return "client sent an HTTP request to an HTTPS server";
    }
  }

  for (;;) {
    IoResult r = tls.handshakeStep();
    if (r.status == IoStatus::ok) co_return std::string();
    if (r.status != IoStatus::wantRead && r.status != IoStatus::wantWrite)
      co_return tls.failure().empty() ? std::string("EOF") : tls.failure();
    if (!co_await stream.waitFor(r.status)) co_return "EOF";
  }
}

}  // namespace quorvel::net
