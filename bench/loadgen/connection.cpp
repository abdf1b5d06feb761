#include "connection.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.h"
#include "frame.h"

namespace quorvel::bench {
namespace {

// SSL_get_error() takes any entry in the thread's error queue for the outcome of the call it
// judges, and all connections of a loop share its thread: one connection's failure would end
// the next one whose read merely has to wait. So each judged call starts with an empty queue;
// looking costs far less than emptying (about 25 against 175 ns).
void emptyErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// RFC 6455's sample key; the reply must carry its documented accept value.
constexpr std::string_view wsKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view wsAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
constexpr std::size_t maxReplyHead = 16 * 1024;

}  // namespace

const char* endReasonText(EndReason reason) {
  switch (reason) {
    case EndReason::connectFailed: return "connect failed";
    case EndReason::tlsFailed: return "TLS handshake failed";
    case EndReason::upgradeRefused: return "upgrade refused";
    case EndReason::protocolError: return "protocol error";
    case EndReason::closedByServer: return "close frame from server";
    case EndReason::eof: return "end of stream";
    case EndReason::ioError: return "I/O error";
    case EndReason::local: return "closed locally";
  }
  return "?";
}

Connection::~Connection() { abort(); }

void Connection::start(const Target& target, in_addr source, std::string resource, uint32_t id) {
  abort();
  in_.clear();
  out_.clear();
  outOffset_ = 0;
  message_.clear();
  sslWantsWrite_ = false;
  lastError_ = 0;
  id_ = id;
  maskKey_ = 0x9e3779b9u * (id + 1);
  resource_ = std::move(resource);
  hostHeader_ = target.hostHeader;
  tlsContext_ = target.tls;
  rawTls_ = target.rawTls;
  startedNs_ = nowNs();
  state_ = State::connecting;

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    lastError_ = errno;
    end(EndReason::connectFailed);
    return;
  }
  int one = 1;
  // The port is chosen at connect time, per destination, so one source address serves
  // far more connections than its ephemeral range would allow for bind-time choice.
  ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = source;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd_, reinterpret_cast<const sockaddr*>(&target.server), sizeof target.server) != 0 &&
       errno != EINPROGRESS)) {
    lastError_ = errno;
    end(EndReason::connectFailed);
    return;
  }
  interest_ = EPOLLIN | EPOLLOUT;
  if (!loop_.add(fd_, interest_, this)) {
    lastError_ = errno;
    end(EndReason::connectFailed);
  }
}

void Connection::abort() {
  if (fd_ >= 0) {
    loop_.remove(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (state_ != State::idle) state_ = State::ended;
}

void Connection::end(EndReason reason) {
  abort();
  state_ = State::ended;
  handler_.onEnd(*this, reason);
}

void Connection::onEvents(uint32_t events) {
  switch (state_) {
    case State::connecting: {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        lastError_ = error;
        end(EndReason::connectFailed);
        return;
      }
      if ((events & EPOLLOUT) == 0) return;
      if (tlsContext_ != nullptr) {
        ssl_ = SSL_new(tlsContext_);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
          end(EndReason::tlsFailed);
          return;
        }
        SSL_set_connect_state(ssl_);
        state_ = State::tlsHandshake;
        driveTls();
      } else {
        beginUpgrade();
      }
      return;
    }
    case State::tlsHandshake:
      driveTls();
      return;
    case State::upgrading:
    case State::open:
    case State::closing: {
      bool retryRead = sslWantsWrite_;
      if ((events & EPOLLOUT) != 0 || sslWantsWrite_) {
        sslWantsWrite_ = false;
        flush();
        if (state_ == State::ended) return;
      }
      if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 || retryRead) readSome();
      return;
    }
    case State::idle:
    case State::ended:
      return;
  }
}

void Connection::driveTls() {
  emptyErrorQueue();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    sslWantsWrite_ = false;
    if (rawTls_) {
      state_ = State::open;
      updateInterest();
      handler_.onOpen(*this);
    } else {
      beginUpgrade();
    }
    return;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      sslWantsWrite_ = false;
      updateInterest();
      return;
    case SSL_ERROR_WANT_WRITE:
      sslWantsWrite_ = true;
      updateInterest();
      return;
    default:
      lastError_ = errno;
      end(EndReason::tlsFailed);
  }
}

void Connection::beginUpgrade() {
  state_ = State::upgrading;
  std::string request;
  request.reserve(200 + resource_.size());
  request.append("GET ").append(resource_).append(" HTTP/1.1\r\nHost: ").append(hostHeader_);
  request.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
  request.append(wsKey).append("\r\nSec-WebSocket-Version: 13\r\n\r\n");
  queue(request);
}

void Connection::sendText(std::string_view payload) {
  if (state_ != State::open) return;
  appendClientFrame(out_, opText, payload, maskKey_);
  flush();
}

void Connection::sendTextAndClose(std::string_view payload) {
  if (state_ != State::open) return;
  appendClientFrame(out_, opText, payload, maskKey_);
  const char normalClosure[2] = {0x03, static_cast<char>(0xe8)};
  appendClientFrame(out_, opClose, std::string_view(normalClosure, 2), maskKey_);
  state_ = State::closing;
  flush();
}

void Connection::closeTls() {
  if (state_ != State::open || ssl_ == nullptr) return;
  state_ = State::closing;
  SSL_shutdown(ssl_);  // queues close_notify; the server's end of stream follows
  updateInterest();
}

void Connection::queue(std::string_view bytes) {
  out_.append(bytes);
  flush();
}

void Connection::flush() {
  while (outOffset_ < out_.size()) {
    const char* data = out_.data() + outOffset_;
    std::size_t size = out_.size() - outOffset_;
    if (ssl_ != nullptr) {
      emptyErrorQueue();
      int n = SSL_write(ssl_, data, static_cast<int>(size));
      if (n <= 0) {
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_WRITE) break;
        if (error == SSL_ERROR_WANT_READ) break;
        lastError_ = errno;
        end(EndReason::ioError);
        return;
      }
      outOffset_ += static_cast<std::size_t>(n);
    } else {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        lastError_ = errno;
        end(EndReason::ioError);
        return;
      }
      outOffset_ += static_cast<std::size_t>(n);
    }
  }
  if (outOffset_ == out_.size()) {
    out_.clear();
    outOffset_ = 0;
  }
  updateInterest();
}

void Connection::updateInterest() {
  if (fd_ < 0) return;
  uint32_t wanted = EPOLLIN;
  if (outOffset_ < out_.size() || sslWantsWrite_) wanted |= EPOLLOUT;
  if (wanted != interest_) {
    interest_ = wanted;
    loop_.modify(fd_, interest_, this);
  }
}

void Connection::readSome() {
  char* buffer = loop_.scratch();
  constexpr std::size_t size = EventLoop::scratchSize;
  // One buffer's worth per readiness event (a few TLS records): level-triggered epoll
  // comes back for the rest, and no connection holds up the send schedule for long.
  const int rounds = ssl_ != nullptr ? 8 : 1;
  for (int round = 0; round < rounds; ++round) {
    std::size_t got = 0;
    if (ssl_ != nullptr) {
      emptyErrorQueue();
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (n <= 0) {
        switch (SSL_get_error(ssl_, n)) {
          case SSL_ERROR_WANT_READ:
            return;
          case SSL_ERROR_WANT_WRITE:
            sslWantsWrite_ = true;
            updateInterest();
            return;
          case SSL_ERROR_ZERO_RETURN:
            end(EndReason::eof);
            return;
          case SSL_ERROR_SYSCALL:
            lastError_ = errno;
            end(errno == 0 ? EndReason::eof : EndReason::ioError);
            return;
          default:
            // A TLS peer that drops the stream without close_notify lands here (OpenSSL 3
            // calls it an unexpected EOF); for the bench it is the end of the stream.
            end(EndReason::eof);
            return;
        }
      }
      got = static_cast<std::size_t>(n);
    } else {
      ssize_t n = ::read(fd_, buffer, size);
      if (n == 0) {
        end(EndReason::eof);
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        lastError_ = errno;
        end(EndReason::ioError);
        return;
      }
      got = static_cast<std::size_t>(n);
    }
    consume(buffer, got, nowNs());
    if (state_ == State::ended) return;
  }
}

void Connection::consume(const char* data, std::size_t size, int64_t now) {
  if (state_ == State::upgrading) {
    in_.append(data, size);
    auto headEnd = in_.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      if (in_.size() > maxReplyHead) end(EndReason::protocolError);
      return;
    }
    std::string_view head(in_.data(), headEnd);
    if (head.rfind("HTTP/1.1 101", 0) != 0 || head.find(wsAccept) == std::string_view::npos) {
      end(EndReason::upgradeRefused);
      return;
    }
    std::string rest = in_.substr(headEnd + 4);
    in_.clear();
    state_ = State::open;
    handler_.onOpen(*this);
    if (state_ == State::ended || rest.empty()) return;
    consume(rest.data(), rest.size(), now);
    return;
  }
  if (rawTls_) return;  // raw TLS carries no frames
  if (in_.empty()) {
    std::string_view view(data, size);
    if (!handleFrames(view, now)) return;
    in_.assign(view);
  } else {
    in_.append(data, size);
    std::string_view view(in_);
    if (!handleFrames(view, now)) return;
    in_.erase(0, in_.size() - view.size());
  }
}

bool Connection::handleFrames(std::string_view& data, int64_t now) {
  ServerFrame frame;
  for (;;) {
    ParseStatus status = parseServerFrame(data, frame);
    if (status == ParseStatus::incomplete) return true;
    if (status == ParseStatus::bad) {
      end(EndReason::protocolError);
      return false;
    }
    data.remove_prefix(frame.consumed);
    switch (frame.opcode) {
      case opText:
      case opBinary:
        if (frame.fin) {
          handler_.onMessage(*this, frame.payload, now);
        } else {
          message_.assign(frame.payload);
        }
        break;
      case opContinuation:
        message_.append(frame.payload);
        if (frame.fin) {
          std::string whole;
          whole.swap(message_);
          handler_.onMessage(*this, whole, now);
        }
        break;
      case opClose:
        end(EndReason::closedByServer);
        return false;
      case opPing: {
        std::string pong;
        appendClientFrame(pong, opPong, frame.payload, maskKey_);
        queue(pong);
        break;
      }
      default:
        break;
    }
    if (state_ == State::ended) return false;
  }
}

}  // namespace quorvel::bench
