/*
 * Joins a WebSocket client stream to the event loop and to the scenario's handler. start() dials,
 * hands the descriptor to the stream and registers it; from then on onEvents() moves the stream
 * forward, and the stream's endings are translated into the bench's own reasons. After each step
 * that can change what the stream waits for, the epoll interest is brought up to date. An object
 * can be started again after its connection ended.
 */
#include "connection.h"

#include <errno.h>
#include <sys/epoll.h>

#include "clock.h"
#include "wire/dial.h"

namespace quorvel::bench {
namespace {

// RFC 6455's sample key: the server cannot tell, and the generator spares the random bytes.
constexpr std::string_view wsKey = "dGhlIHNhbXBsZSBub25jZQ==";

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

// When start() fails the stream may never have begun, so the flag makes the connection look ended
// to those who poll its phase.
wire::Phase Connection::phase() const { return failedToStart_ ? wire::Phase::ended : stream_.phase(); }

void Connection::start(const Target& target, in_addr source, std::string resource, uint32_t id) {
  // Drops whatever an earlier use left behind, so one object can serve many connections in turn.
  abort();
  failedToStart_ = false;
  lastError_ = 0;
  id_ = id;
  startedNs_ = nowNs();

  wire::DialOptions options;
  options.source = source;
  const int fd = wire::dial(reinterpret_cast<const sockaddr*>(&target.server), sizeof target.server, options);
  if (fd < 0) {
    // dial() reports failure as a negative errno value.
    lastError_ = -fd;
    failedToStart_ = true;
    // The handler is called from inside start(), so callers must have their own state ready before
    // they call it.
    handler_.onEnd(*this, EndReason::connectFailed);
    return;
  }
  wire::StreamSettings settings;
  settings.tls = target.tls;
  settings.webSocket = !target.rawTls;
  settings.target = std::move(resource);
  settings.hostHeader = target.hostHeader;
  settings.key = std::string(wsKey);
  // The mask follows from the id alone, so a run can be repeated exactly. Adding 1 keeps id 0 from
  // giving a mask of zero, and the product wraps at 32 bits.
  const uint32_t mask = 0x9e3779b9u * (id + 1);
  settings.fixedMask = ws::MaskKey{static_cast<unsigned char>(mask >> 24), static_cast<unsigned char>(mask >> 16),
                                   static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
  stream_.start(fd, std::move(settings));
  // Write readiness is what tells that the connect has completed. The value is kept so that
  // updateInterest() can compare against what epoll really has.
  interest_ = EPOLLIN | EPOLLOUT;
  if (!loop_.add(fd, interest_, this)) {
    lastError_ = errno;
    stream_.abort();
    failedToStart_ = true;
    handler_.onEnd(*this, EndReason::connectFailed);
  }
}

void Connection::abort() {
  // Removed from the loop first, while the descriptor is still known; the stream gives it up in
  // its own abort().
  if (stream_.fd() >= 0) loop_.remove(stream_.fd());
  stream_.abort();
}

void Connection::onRead(wire::ClientStream&, std::size_t) { readNs_ = nowNs(); }

void Connection::onEnd(wire::ClientStream&, const wire::Ending& ending) {
  using Kind = wire::Ending::Kind;
  // Stored before the handler runs, since handlers read lastError() to describe the failure.
  lastError_ = ending.error;
  EndReason reason = EndReason::eof;
  switch (ending.kind) {
    case Kind::connectFailed: reason = EndReason::connectFailed; break;
    case Kind::tlsFailed: reason = EndReason::tlsFailed; break;
    case Kind::refused:
    case Kind::wrongAccept: reason = EndReason::upgradeRefused; break;
    case Kind::badReply:
    case Kind::protocolError: reason = EndReason::protocolError; break;
    case Kind::closeFrame: reason = EndReason::closedByServer; break;
    case Kind::ioError: reason = EndReason::ioError; break;
    // A TLS peer that drops the stream without close_notify is, for the bench, the end of
    // the stream.
    case Kind::eof:
    case Kind::tlsError: reason = EndReason::eof; break;
  }
  handler_.onEnd(*this, reason);
}

void Connection::onEvents(uint32_t events) {
  // A hangup or an error counts as readable, so that the next read finds the cause and ends the
  // stream.
  stream_.advance((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0, (events & EPOLLOUT) != 0, loop_.scratch(),
                  EventLoop::scratchSize,
                  // One buffer's worth per readiness event (a few TLS records):
                  // level-triggered epoll comes back for the rest, and no connection holds
                  // up the send schedule for long.
                  stream_.tls() != nullptr ? 8 : 1);
  updateInterest();
}

// Sending may leave bytes that the socket did not take, and then EPOLLOUT has to be asked for.
void Connection::sendText(std::string_view payload) {
  stream_.sendText(payload);
  updateInterest();
}

void Connection::sendTextAndClose(std::string_view payload) {
  stream_.sendTextAndClose(payload, 1000);
  updateInterest();
}

void Connection::closeTls() {
  stream_.closeTls();
  updateInterest();
}

void Connection::updateInterest() {
  // The stream may have ended during the step before, and then there is no descriptor left to
  // modify.
  if (stream_.fd() < 0) return;
  uint32_t wanted = stream_.wantsRead() ? uint32_t{EPOLLIN} : 0u;
  if (stream_.wantsWrite()) wanted |= EPOLLOUT;
  // Saves a system call when nothing changed, which is the usual case for a connection that only
  // reads.
  if (wanted != interest_) {
    interest_ = wanted;
    loop_.modify(stream_.fd(), interest_, this);
  }
}

}  // namespace quorvel::bench
