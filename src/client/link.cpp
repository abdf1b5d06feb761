#include "client/link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "client/pacer.h"
#include "net/tls_client_transport.h"
#include "net/transport.h"
#include "tlstrust/fingerprint.h"
#include "ws/frame_codec.h"
#include "ws/upgrade.h"

namespace quorvel::client {
namespace {

// Received messages are the sender's alias, ": " and at most maxMessageBytes.
constexpr std::uint64_t readLimit = 2 * maxMessageBytes;
constexpr std::size_t readChunk = 64 * 1024;
// What is kept of the reply before the room: a head is refused past 64 KiB, and only the
// start of a refusal's body is shown.
constexpr std::size_t inboxLimit = 80 * 1024;
constexpr std::size_t refusalBodyLimit = 4 * 1024;
// Reads in one advance() while in the room, so that a server that never stops sending
// cannot keep the caller's loop (and the person typing) waiting.
constexpr int readsPerTurn = 16;

using Clock = std::chrono::steady_clock;

std::string reasonOf(int err) { return systemReason(std::error_code(err, std::system_category())); }

ws::MaskKey randomMaskKey() {
  ws::MaskKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    // OpenSSL's generator failing is not expected; fall back to a different source.
    std::uint32_t fallback = static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ reinterpret_cast<std::uintptr_t>(&key));
    std::memcpy(key.data(), &fallback, key.size());
  }
  return key;
}

std::string randomHandshakeKey() {
  unsigned char bytes[16];
  ws::MaskKey a = randomMaskKey(), b = randomMaskKey(), c = randomMaskKey(), d = randomMaskKey();
  std::memcpy(bytes, a.data(), 4), std::memcpy(bytes + 4, b.data(), 4);
  std::memcpy(bytes + 8, c.data(), 4), std::memcpy(bytes + 12, d.data(), 4);
  unsigned char text[25];
  const int n = EVP_EncodeBlock(text, bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

}  // namespace

Link::Link(Settings settings) : settings_(std::move(settings)), addresses_(nullptr, freeaddrinfo) {}

Link::~Link() {
  transport_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Link>> Link::start(Settings settings) {
  std::unique_ptr<Link> link(new Link(std::move(settings)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const Address& server = link->settings_.join.server;
  const std::string port = std::to_string(server.port);
  int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return Error("cannot find " + server.host + ": " + (rc == EAI_SYSTEM ? reasonOf(errno) : gai_strerror(rc)));
  }
  link->deadline_ = Clock::now() + link->settings_.joinLimit;
  link->addresses_.reset(found);
  link->next_ = found;
  if (!link->connectNext()) return Error("cannot connect to " + server.text() + ": " + link->connectFailure_);
  return link;
}

bool Link::connectNext() {
  while (next_ != nullptr) {
    addrinfo* candidate = next_;
    next_ = next_->ai_next;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd_ < 0) {
      if (connectFailure_.empty()) connectFailure_ = reasonOf(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, candidate->ai_addr, candidate->ai_addrlen) == 0 || errno == EINPROGRESS) {
      state_ = State::connecting;
      wanted_ = POLLOUT;
      return true;
    }
    if (connectFailure_.empty()) connectFailure_ = reasonOf(errno);
  }
  return false;
}

pollfd Link::pollRequest() const {
  pollfd request{};
  request.fd = -1;
  switch (state_) {
    case State::awaitingTrust:
    case State::closed:
      return request;
    case State::connecting:
    case State::tlsHandshake:
      request.events = wanted_;
      break;
    default:
      request.events = static_cast<short>(POLLIN | (unsentBytes() > 0 ? POLLOUT : 0));
  }
  request.fd = fd_;
  return request;
}

std::optional<Clock::time_point> Link::deadline() const {
  switch (state_) {
    case State::connecting:
    case State::tlsHandshake:
    case State::upgrading:
    case State::refused:
      return deadline_;
    default:
      return std::nullopt;  // the person decides, or the link is in the room or done
  }
}

bool Link::overdue(std::vector<LinkEvent>& events) {
  const std::optional<Clock::time_point> due = deadline();
  if (!due || Clock::now() < *due) return false;
  finish(events, stalledText());
  return true;
}

void Link::finish(std::vector<LinkEvent>& events, std::string reason, bool permanent, bool normal) {
  if (state_ == State::closed) return;
  state_ = State::closed;
  transport_.reset();
  tls_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  LinkEvent event{LinkEvent::Kind::closed, std::move(reason)};
  event.permanent = permanent;
  event.normal = normal;
  events.push_back(std::move(event));
}

bool Link::endedUnannounced(const net::IoResult& got) const {
  // OpenSSL reports a peer that closed without its close_notify as a failure in its own
  // words; to the person it is the same as any other end without a close frame.
  return got.status == net::IoStatus::error && tls_ != nullptr &&
         tls_->failure().find("unexpected eof") != std::string::npos;
}

std::string Link::transportFailure() const {
  if (tls_ != nullptr && !tls_->failure().empty()) return tls_->failure();
  return "the connection was closed";
}

void Link::advance(std::vector<LinkEvent>& events) {
  if (overdue(events)) return;
  switch (state_) {
    case State::connecting:
      stepConnect(events);
      break;
    case State::tlsHandshake:
      stepTLS(events);
      break;
    case State::upgrading:
    case State::refused:
      stepUpgrade(events);
      break;
    case State::open:
    case State::closing:
      stepFrames(events);
      break;
    case State::awaitingTrust:
    case State::closed:
      break;
  }
}

void Link::stepConnect(std::vector<LinkEvent>& events) {
  pollfd ready{fd_, POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 0) return;  // not yet
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
  if (err != 0) {
    if (connectFailure_.empty() || err != ECONNREFUSED) connectFailure_ = reasonOf(err);
    if (connectNext()) return;
    finish(events, "cannot connect to " + settings_.join.server.text() + ": " + connectFailure_);
    return;
  }
  if (!settings_.tls) {
    transport_ = std::make_unique<net::PlainTransport>(fd_);
    serverText_ = "plain ws://, not encrypted";
    startUpgrade();
    stepUpgrade(events);
    return;
  }
  auto tls = net::TLSClientTransport::create(fd_, settings_.join.server.host);
  if (!tls) {
    finish(events, "TLS failure: " + tls.error().message());
    return;
  }
  tls_ = tls->get();
  transport_ = std::move(*tls);
  state_ = State::tlsHandshake;
  stepTLS(events);
}

void Link::stepTLS(std::vector<LinkEvent>& events) {
  net::IoResult step = tls_->handshakeStep();
  switch (step.status) {
    case net::IoStatus::wantRead:
      wanted_ = POLLIN;
      return;
    case net::IoStatus::wantWrite:
      wanted_ = POLLOUT;
      return;
    case net::IoStatus::ok:
      checkTrust(events);
      return;
    default:
      finish(events, "TLS failure with " + settings_.join.server.text() + ": " + transportFailure() +
                         (settings_.tls ? " (is it a plain server? then use --no-tls)" : ""));
  }
}

void Link::checkTrust(std::vector<LinkEvent>& events) {
  const std::string key = settings_.join.server.text();
  const std::string unverified = tls_->verificationFailure();
  Result<std::string> fingerprint = tlstrust::FingerprintOfDer(tls_->peerCertificate());
  if (!fingerprint) {
    finish(events, "the server at " + key + " sent an unreadable certificate: " + fingerprint.error().message(), true);
    return;
  }
  if (unverified.empty()) {
    serverText_ = "TLS, certificate verified by a trusted authority";
    startUpgrade();
    stepUpgrade(events);
    return;
  }
  // Pinned or not, known or not: the caller decides; nothing is sent meanwhile.
  fingerprint_ = *fingerprint;
  state_ = State::awaitingTrust;
  events.push_back({LinkEvent::Kind::trustNeeded, fingerprint_});
}

void Link::trust(std::string serverText, std::vector<LinkEvent>& events) {
  if (state_ != State::awaitingTrust) return;
  serverText_ = std::move(serverText);
  deadline_ = Clock::now() + settings_.joinLimit;
  startUpgrade();
  stepUpgrade(events);
}

void Link::distrust(std::string reason, std::vector<LinkEvent>& events) {
  if (state_ != State::awaitingTrust) return;
  finish(events, std::move(reason), true);
}

void Link::startUpgrade() {
  state_ = State::upgrading;
  key_ = randomHandshakeKey();
  outbox_ = upgradeRequest(settings_.join, key_);
  outboxSent_ = 0;
}

bool Link::flush(std::vector<LinkEvent>& events) {
  while (unsentBytes() > 0) {
    iovec buffer{outbox_.data() + outboxSent_, unsentBytes()};
    net::IoResult wrote = transport_->write(&buffer, 1);
    if (wrote.status == net::IoStatus::ok) {
      outboxSent_ += wrote.bytes;
      continue;
    }
    if (wrote.status == net::IoStatus::wantWrite || wrote.status == net::IoStatus::wantRead) return true;
    finish(events, "the connection to " + settings_.join.server.text() + " was lost: " +
                       (wrote.error != 0 && tls_ == nullptr ? reasonOf(wrote.error) : transportFailure()));
    return false;
  }
  outbox_.clear();
  outboxSent_ = 0;
  pongQueued_ = false;
  return true;
}

bool Link::readSome(std::vector<LinkEvent>& events, bool& ended) {
  ended = false;
  char buffer[readChunk];
  while (inbox_.size() < inboxLimit) {
    if (overdue(events)) return false;
    net::IoResult got = transport_->read(buffer, std::min(sizeof buffer, inboxLimit - inbox_.size()));
    if (got.status == net::IoStatus::ok) {
      inbox_.append(buffer, got.bytes);
      if (!transport_->mayHaveMore(got.bytes, sizeof buffer)) return true;
      continue;
    }
    if (got.status == net::IoStatus::wantRead || got.status == net::IoStatus::wantWrite) return true;
    if (got.status == net::IoStatus::eof) {
      ended = true;
      return true;
    }
    finish(events, "the connection to " + settings_.join.server.text() + " was lost: " +
                       (tls_ == nullptr ? reasonOf(got.error) : transportFailure()));
    return false;
  }
  return true;
}

void Link::stepUpgrade(std::vector<LinkEvent>& events) {
  if (!flush(events)) return;
  bool ended = false;
  if (!readSome(events, ended)) return;
  if (state_ == State::upgrading) {
    Result<std::optional<ReplyHead>> head = parseReplyHead(inbox_);
    if (!head) {
      finish(events, "no WebSocket answer from " + settings_.join.server.text() + ": " + head.error().message() +
                         (settings_.tls ? "" : " (is it a TLS server? then leave out --no-tls)"));
      return;
    }
    if (!*head) {
      if (ended) finish(events, "the server closed the connection during the handshake");
      return;
    }
    if ((*head)->status == 101) {
      if ((*head)->accept != ws::acceptValue(key_)) {
        finish(events, "the server's handshake reply does not match the request", true);
        return;
      }
      std::string rest = inbox_.substr((*head)->headLength);
      std::string().swap(inbox_);
      reader_ = std::make_unique<ws::MessageReader>(readLimit, 0, ws::FrameSender::server);
      state_ = State::open;
      events.push_back({LinkEvent::Kind::opened, {}});
      if (!rest.empty()) takeFrames(rest.data(), rest.size(), events);
      if (ended && state_ != State::closed) finish(events, closeText(std::nullopt));
      return;
    }
    state_ = State::refused;
    refusedStatus_ = (*head)->status;
    refusedReason_ = (*head)->reasonPhrase;
    inbox_.erase(0, (*head)->headLength);
    refusedBodyEnd_ = (*head)->contentLength.value_or(std::string::npos);
  }
  // A refusal: its plain-text body says why; only its start is kept.
  if (ended || inbox_.size() >= refusedBodyEnd_ || inbox_.size() >= refusalBodyLimit) {
    if (inbox_.size() > refusalBodyLimit) inbox_.resize(refusalBodyLimit);
    const bool permanent = refusedStatus_ == 403 || refusedStatus_ == 400 || refusedStatus_ == 404;
    finish(events, refusalText(refusedStatus_, refusedReason_, inbox_), permanent);
  }
}

void Link::send(std::string_view text) {
  if (state_ != State::open) return;
  outbox_ += ws::maskedFrame(ws::Opcode::Text, text, randomMaskKey());
  std::vector<LinkEvent> ignored;  // a failure shows on the next advance
  if (!flush(ignored)) return;
}

void Link::close(std::vector<LinkEvent>& events) {
  if (state_ == State::open) {
    outbox_ += ws::maskedCloseFrame(ws::closeNormal, randomMaskKey());
    state_ = State::closing;
    flush(events);
    return;
  }
  if (state_ != State::closing) finish(events, "closed before the connection was made", false, true);
}

std::string Link::stalledText() const {
  const std::string server = settings_.join.server.text();
  switch (state_) {
    case State::connecting:
      return "cannot connect to " + server + ": timed out";
    case State::tlsHandshake:
      return "no TLS answer from " + server + " (is it a plain server? then use --no-tls)";
    case State::upgrading:
    case State::refused:
      return "no WebSocket answer from " + server;
    default:
      return "the connection to " + server + " timed out";
  }
}

void Link::abandon(std::vector<LinkEvent>& events, std::string reason) { finish(events, std::move(reason)); }

void Link::stepFrames(std::vector<LinkEvent>& events) {
  if (!flush(events)) return;
  char buffer[readChunk];
  readPending_ = false;
  for (int reads = 0;; ++reads) {
    if (reads == readsPerTurn) {
      readPending_ = true;  // the rest on the next turn, after the terminal had its own
      break;
    }
    net::IoResult got = transport_->read(buffer, sizeof buffer);
    if (got.status == net::IoStatus::ok) {
      takeFrames(buffer, got.bytes, events);
      if (state_ == State::closed) return;
      if (!transport_->mayHaveMore(got.bytes, sizeof buffer)) break;
      continue;
    }
    if (got.status == net::IoStatus::wantRead || got.status == net::IoStatus::wantWrite) break;
    if (got.status == net::IoStatus::eof || endedUnannounced(got)) {
      if (state_ == State::closing) finish(events, "closed", false, true);
      else finish(events, closeText(std::nullopt));
      return;
    }
    finish(events, "the connection to " + settings_.join.server.text() + " was lost: " +
                       (tls_ == nullptr ? reasonOf(got.error) : transportFailure()));
    return;
  }
  flush(events);
}

void Link::takeFrames(char* data, std::size_t size, std::vector<LinkEvent>& events) {
  std::span<char> rest(data, size);
  while (!rest.empty() && state_ != State::closed) {
    std::size_t consumed = 0;
    ws::MessageReader::Event event = reader_->feed(rest, consumed);
    rest = rest.subspan(consumed);
    switch (event.kind) {
      case ws::MessageReader::Event::Kind::NeedMore:
        break;
      case ws::MessageReader::Event::Kind::Message:
        if (state_ == State::open) events.push_back({LinkEvent::Kind::message, std::move(event.payload)});
        break;
      case ws::MessageReader::Event::Kind::Ping:
        // One pong waiting is enough: a server that pings without reading must not make
        // the queue grow. The protocol allows answering only the latest ping.
        if (!pongQueued_) {
          outbox_ += ws::maskedFrame(ws::Opcode::Pong, event.payload, randomMaskKey());
          pongQueued_ = true;
        }
        break;
      case ws::MessageReader::Event::Kind::Pong:
        break;
      case ws::MessageReader::Event::Kind::Fail: {
        if (state_ == State::closing && event.closeEcho) {
          finish(events, "closed", false, true);
          return;
        }
        const std::string server = settings_.join.server.text();
        if (event.closeEcho) {
          // Answer the server's close before leaving, as the protocol asks.
          outbox_ += ws::maskedCloseFrame(event.closeCode == 0 ? ws::closeNormal : event.closeCode, randomMaskKey());
          flush(events);
          finish(events, closeText(event.closeCode));
        } else {
          finish(events, "the server at " + server + " broke the protocol: " + event.reason);
        }
        return;
      }
    }
  }
}

}  // namespace quorvel::client
