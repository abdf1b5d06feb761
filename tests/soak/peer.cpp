#include "soak/peer.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ws_frames.h"

namespace quorvel::soak {
namespace {

// SSL_get_error() takes any entry in the thread's error queue for the outcome of the call it
// is asked about, and every peer runs on this one thread: an entry left by one peer's failure
// (the server's alert after a forged record) would end each peer whose next read merely has
// to wait. So the queue is emptied before every call whose outcome is judged;
// looking costs far less than emptying (about 25 against 175 ns).
void emptyErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

constexpr std::size_t maxReplyHead = 16 * 1024;

struct ServerFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  std::string_view payload;
  std::size_t consumed = 0;
};

enum class ParseStatus { ok, incomplete, bad };

// The first frame of `data` as a server sends it: unmasked, no reserved bits.
ParseStatus parseServerFrame(std::string_view data, ServerFrame& frame) {
  if (data.size() < 2) return ParseStatus::incomplete;
  auto b0 = static_cast<std::uint8_t>(data[0]);
  auto b1 = static_cast<std::uint8_t>(data[1]);
  if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) return ParseStatus::bad;
  std::uint64_t length = b1 & 0x7f;
  std::size_t header = 2;
  if (length == 126) {
    if (data.size() < 4) return ParseStatus::incomplete;
    length = (std::uint64_t{static_cast<std::uint8_t>(data[2])} << 8) | static_cast<std::uint8_t>(data[3]);
    header = 4;
  } else if (length == 127) {
    if (data.size() < 10) return ParseStatus::incomplete;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(data[2 + i]);
    if (length >> 62) return ParseStatus::bad;
    header = 10;
  }
  if (data.size() - header < length) return ParseStatus::incomplete;
  frame.opcode = b0 & 0x0f;
  frame.fin = (b0 & 0x80) != 0;
  frame.payload = data.substr(header, static_cast<std::size_t>(length));
  frame.consumed = header + static_cast<std::size_t>(length);
  return ParseStatus::ok;
}

}  // namespace

const char* endReasonText(EndReason reason) {
  switch (reason) {
    case EndReason::connectFailed: return "connect failed";
    case EndReason::tlsFailed: return "TLS handshake failed";
    case EndReason::refused: return "upgrade refused";
    case EndReason::protocolError: return "protocol error";
    case EndReason::closeFrame: return "close frame";
    case EndReason::eof: return "end of stream";
    case EndReason::ioError: return "I/O error";
  }
  return "?";
}

Peer::~Peer() { release(); }

void Peer::start(const PeerTarget& target, std::string resource) {
  release();
  in_.clear();
  out_.clear();
  outOffset_ = 0;
  message_.clear();
  sslWantsWrite_ = false;
  reading_ = true;
  closeCode_.reset();
  sawClose_ = false;
  refusedStatus_ = 0;
  bytesReceived_ = 0;
  resource_ = std::move(resource);
  tlsContext_ = target.tls;
  webSocket_ = target.webSocket;
  state_ = State::connecting;

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    end(EndReason::connectFailed);
    return;
  }
  int one = 1;
  // The port is picked at connect time, per destination, so one source address serves
  // far more connections than binding a port first would allow.
  ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (target.receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &target.receiveBuffer, sizeof target.receiveBuffer);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = target.source;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd_, reinterpret_cast<const sockaddr*>(&target.server), sizeof target.server) != 0 &&
       errno != EINPROGRESS)) {
    end(EndReason::connectFailed);
    return;
  }
  interest_ = EPOLLIN | EPOLLOUT;
  if (!loop_.add(fd_, interest_, this)) end(EndReason::connectFailed);
}

void Peer::release() {
  if (fd_ >= 0) {
    loop_.remove(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

void Peer::abort() {
  release();
  if (state_ != State::idle) state_ = State::ended;
}

void Peer::reset() {
  if (fd_ >= 0) {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  abort();
}

void Peer::end(EndReason reason) {
  release();
  state_ = State::ended;
  handler_.onEnd(*this, reason);
}

void Peer::onEvents(std::uint32_t events) {
  switch (state_) {
    case State::connecting: {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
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
        becomeConnected();
      }
      return;
    }
    case State::tlsHandshake:
      driveTls();
      return;
    case State::upgrading:
    case State::open: {
      bool retryRead = sslWantsWrite_;
      if ((events & EPOLLOUT) != 0 || sslWantsWrite_) {
        sslWantsWrite_ = false;
        flush();
        if (state_ == State::ended) return;
      }
      if (!reading_) {
        // A stalled reader still learns that the server cut it off.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) end(EndReason::ioError);
        return;
      }
      if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 || retryRead) readSome();
      return;
    }
    case State::idle:
    case State::ended:
      return;
  }
}

void Peer::driveTls() {
  emptyErrorQueue();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    sslWantsWrite_ = false;
    becomeConnected();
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
      end(EndReason::tlsFailed);
  }
}

void Peer::becomeConnected() {
  if (!webSocket_) {
    state_ = State::open;
    updateInterest();
    handler_.onOpen(*this);
    return;
  }
  state_ = State::upgrading;
  test::HandshakeRequest request;
  request.target = resource_;
  out_.append(test::renderRequest(request));
  flush();
}

void Peer::sendText(std::string_view payload) {
  if (state_ != State::open) return;
  out_.append(test::clientFrame(test::kText, payload));
  flush();
}

void Peer::sendClose(std::uint16_t code) {
  if (state_ != State::open) return;
  out_.append(test::clientFrame(test::kClose, test::closePayload(code)));
  flush();
}

void Peer::sendBytes(std::string_view bytes) {
  if (!connected()) return;
  out_.append(bytes);
  flush();
}

void Peer::sendPastTls(std::string_view bytes) {
  if (fd_ < 0) return;
  [[maybe_unused]] auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void Peer::stopReading() {
  reading_ = false;
  updateInterest();
}

void Peer::resumeReading() {
  reading_ = true;
  updateInterest();
}

void Peer::flush() {
  while (outOffset_ < out_.size()) {
    const char* data = out_.data() + outOffset_;
    std::size_t size = out_.size() - outOffset_;
    if (ssl_ != nullptr) {
      emptyErrorQueue();
      int n = SSL_write(ssl_, data, static_cast<int>(size));
      if (n <= 0) {
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
        end(EndReason::ioError);
        return;
      }
      outOffset_ += static_cast<std::size_t>(n);
    } else {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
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

void Peer::updateInterest() {
  if (fd_ < 0) return;
  std::uint32_t wanted = reading_ ? std::uint32_t{EPOLLIN} : 0u;
  if (outOffset_ < out_.size() || sslWantsWrite_ || state_ == State::connecting) wanted |= EPOLLOUT;
  if (wanted != interest_) {
    interest_ = wanted;
    loop_.modify(fd_, interest_, this);
  }
}

void Peer::readSome() {
  char* buffer = loop_.scratch();
  constexpr std::size_t size = EventLoop::scratchSize;
  // One buffer's worth per readiness event (a few TLS records): level-triggered epoll
  // comes back for the rest, so one busy connection doesn't hold up the others.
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
            end(errno == 0 ? EndReason::eof : EndReason::ioError);
            return;
          default:
            // A peer that drops the stream without close_notify lands here (OpenSSL 3
            // calls it an unexpected EOF).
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
        end(EndReason::ioError);
        return;
      }
      got = static_cast<std::size_t>(n);
    }
    bytesReceived_ += got;
    consume(buffer, got);
    if (state_ != State::upgrading && state_ != State::open) return;
    if (!reading_) return;
  }
}

void Peer::consume(const char* data, std::size_t size) {
  if (!webSocket_) return;  // raw mode: counted, not parsed
  if (state_ == State::upgrading) {
    in_.append(data, size);
    auto headEnd = in_.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      if (in_.size() > maxReplyHead) end(EndReason::protocolError);
      return;
    }
    std::string_view head(in_.data(), headEnd);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      refusedStatus_ = head.size() >= 12 ? std::atoi(std::string(head.substr(9, 3)).c_str()) : -1;
      end(EndReason::refused);
      return;
    }
    if (head.find(test::kSampleAccept) == std::string_view::npos) {
      end(EndReason::protocolError);
      return;
    }
    std::string rest = in_.substr(headEnd + 4);
    in_.clear();
    state_ = State::open;
    updateInterest();
    handler_.onOpen(*this);
    if (state_ != State::open || rest.empty()) return;
    consume(rest.data(), rest.size());
    return;
  }
  if (in_.empty()) {
    std::string_view view(data, size);
    if (!handleFrames(view)) return;
    in_.assign(view);
  } else {
    in_.append(data, size);
    std::string_view view(in_);
    if (!handleFrames(view)) return;
    in_.erase(0, in_.size() - view.size());
  }
}

bool Peer::handleFrames(std::string_view& data) {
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
      case test::kText:
      case test::kBinary:
        if (frame.fin) {
          handler_.onMessage(*this, frame.payload);
        } else {
          message_.assign(frame.payload);
        }
        break;
      case test::kContinuation:
        message_.append(frame.payload);
        if (frame.fin) {
          std::string whole;
          whole.swap(message_);
          handler_.onMessage(*this, whole);
        }
        break;
      case test::kClose: {
        sawClose_ = true;
        closeCode_ = test::parseClose(frame.payload).code;
        end(EndReason::closeFrame);
        return false;
      }
      case test::kPing:
        out_.append(test::clientFrame(test::kPong, frame.payload));
        flush();
        break;
      default:
        break;
    }
    if (state_ != State::open) return false;
  }
}

}  // namespace quorvel::soak
