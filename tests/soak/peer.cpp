/*
 * Drives one client connection of the soak from epoll events. start() dials, hands the descriptor
 * to stream_ and registers it with the loop; from then on onEvents() lets stream_ advance, and its
 * callbacks are passed to handler_, with the kind of ending reduced to an EndReason. interest_
 * mirrors the mask registered with the loop, so calls that queue bytes on the stream or change
 * reading_ finish with updateInterest(). stop() ends a connection without telling the handler,
 * end() tells it.
 */
#include "soak/peer.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "wire/dial.h"

namespace quorvel::soak {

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

// The loop was given a pointer to this peer, so the peer has to be taken out before it goes.
Peer::~Peer() { stop(false); }

wire::Phase Peer::phase() const { return failedToStart_ ? wire::Phase::ended : stream_.phase(); }

void Peer::start(const PeerTarget& target, std::string resource) {
  // Drops a connection still running, without a callback. The fields below are then reset so that
  // nothing of the old one shows, a stopped reader included.
  stop(false);
  reading_ = true;
  closeCode_.reset();
  sawClose_ = false;
  refusedStatus_ = 0;
  bytesReceived_ = 0;
  failedToStart_ = false;

  wire::DialOptions options;
  options.source = target.source;
  options.receiveBuffer = target.receiveBuffer;
  const int fd = wire::dial(reinterpret_cast<const sockaddr*>(&target.server), sizeof target.server, options);
  if (fd < 0) {
    // Set before the callback, so that phase() already says ended when the handler asks.
    failedToStart_ = true;
    handler_.onEnd(*this, EndReason::connectFailed);
    return;
  }
  wire::StreamSettings settings;
  settings.tls = target.tls;
  settings.webSocket = target.webSocket;
  settings.target = std::move(resource);
  char host[INET_ADDRSTRLEN] = "127.0.0.1";
  ::inet_ntop(AF_INET, &target.server.sin_addr, host, sizeof host);
  settings.hostHeader = std::string(host) + ":" + std::to_string(ntohs(target.server.sin_port));
  stream_.start(fd, std::move(settings));
  interest_ = EPOLLIN | EPOLLOUT;
  if (!loop_.add(fd, interest_, this)) {
    stream_.abort();
    failedToStart_ = true;
    handler_.onEnd(*this, EndReason::connectFailed);
    return;
  }
}

void Peer::stop(bool reset) {
  // The loop needs the descriptor, so it is removed before abort() gives it up.
  if (stream_.fd() >= 0) loop_.remove(stream_.fd());
  stream_.abort(reset);
}

void Peer::abort() { stop(false); }

void Peer::reset() { stop(true); }

void Peer::end(EndReason reason) {
  stop(false);
  handler_.onEnd(*this, reason);
}

void Peer::onEnd(wire::ClientStream&, const wire::Ending& ending) {
  using Kind = wire::Ending::Kind;
  switch (ending.kind) {
    case Kind::connectFailed: handler_.onEnd(*this, EndReason::connectFailed); return;
    case Kind::tlsFailed: handler_.onEnd(*this, EndReason::tlsFailed); return;
    case Kind::refused:
      // Stored first, because the handler may ask for refusedStatus() inside the call; the close
      // code below follows the same order.
      refusedStatus_ = ending.status;
      handler_.onEnd(*this, EndReason::refused);
      return;
    case Kind::badReply:
    case Kind::wrongAccept:
    case Kind::protocolError: handler_.onEnd(*this, EndReason::protocolError); return;
    case Kind::closeFrame:
      sawClose_ = true;
      closeCode_ = ending.closeCode;
      handler_.onEnd(*this, EndReason::closeFrame);
      return;
    case Kind::ioError: handler_.onEnd(*this, EndReason::ioError); return;
    case Kind::eof:
    case Kind::tlsError:
      // A TLS peer that drops the stream without close_notify, or answers a forged record
      // with an alert, has ended the stream as far as the soak is concerned.
      handler_.onEnd(*this, EndReason::eof);
      return;
  }
}

void Peer::onEvents(std::uint32_t events) {
  // epoll reports these two even when not asked for. While reading, they count as readable, so
  // that remaining data and the error itself are picked up.
  const bool hungUp = (events & (EPOLLHUP | EPOLLERR)) != 0;
  const bool readable = reading_ && ((events & EPOLLIN) != 0 || hungUp);
  stream_.advance(readable, (events & EPOLLOUT) != 0, loop_.scratch(), EventLoop::scratchSize,
                  // One buffer's worth per readiness event (a few TLS records):
                  // level-triggered epoll comes back for the rest, so one busy connection
                  // doesn't hold up the others.
                  stream_.tls() != nullptr ? 8 : 1);
  // The connection may have ended during advance(), and then there is no descriptor left to
  // update.
  if (stream_.fd() < 0) return;
  if (!reading_ && hungUp && connected()) {
    // A stalled reader still learns that the server cut it off.
    end(EndReason::ioError);
    return;
  }
  updateInterest();
}

void Peer::sendText(std::string_view payload) {
  stream_.sendText(payload);
  updateInterest();
}

void Peer::sendClose(std::uint16_t code) {
  stream_.sendClose(code);
  updateInterest();
}

void Peer::sendBytes(std::string_view bytes) {
  stream_.sendBytes(bytes);
  updateInterest();
}

void Peer::sendPastTls(std::string_view bytes) {
  if (stream_.fd() < 0) return;
  // Goes around stream_, so bytes queued there aren't waited for. MSG_NOSIGNAL keeps a closed
  // connection from raising SIGPIPE.
  [[maybe_unused]] auto sent = ::send(stream_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void Peer::stopReading() {
  reading_ = false;
  updateInterest();
}

void Peer::resumeReading() {
  reading_ = true;
  updateInterest();
}

void Peer::updateInterest() {
  if (stream_.fd() < 0) return;
  // A stopped reader with nothing to send ends up with an empty mask and still hears of a hang-up.
  std::uint32_t wanted = reading_ && stream_.wantsRead() ? std::uint32_t{EPOLLIN} : 0u;
  if (stream_.wantsWrite()) wanted |= EPOLLOUT;
  if (wanted != interest_) {
    interest_ = wanted;
    loop_.modify(stream_.fd(), interest_, this);
  }
}

}  // namespace quorvel::soak
