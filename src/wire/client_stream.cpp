/*
 * Drives one client connection from phase to phase: advance() looks at phase_ and takes the step
 * that the descriptor's readiness allows. Outgoing bytes collect in out_ and leave through
 * flush(). For a WebSocket, incoming bytes go from readSome() to takeReply() until the upgrade is
 * settled, then to the frame reader, which calls back into onMessage(), onPing(), onClose() and
 * onFault(). Handlers may abort or restart the stream from inside these calls, so code that
 * continues after a callback checks generation_ and phase_ first. Reported ends go through
 * finish(), which closes the descriptor before telling the handler.
 */
#include "wire/client_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "net/tls_client_transport.h"
#include "net/transport.h"
#include "wire/dial.h"
#include "wire/handshake.h"
#include "ws/upgrade.h"

namespace quorvel::wire {
namespace {

Ending endingOf(Ending::Kind kind, std::string text = {}, int error = 0) {
  Ending ending;
  ending.kind = kind;
  ending.text = std::move(text);
  ending.error = error;
  return ending;
}

}  // namespace

// The limit of 0 is a placeholder; start() installs a reader with the limit from the settings.
ClientStream::ClientStream(StreamHandler& handler) : handler_(handler), frames_(0) {}

ClientStream::~ClientStream() { abort(); }

// A descriptor still held from an earlier run is closed first, without onEnd. Raising generation_
// tells calls of the old run that are still on the stack to return without touching the new one.
void ClientStream::start(int fd, StreamSettings settings) {
  abort();
  ++generation_;
  settings_ = std::move(settings);
  phase_ = Phase::connecting;
  fd_ = fd;
  tlsWantsWrite_ = false;
  readPending_ = false;
  pongQueued_ = false;
  out_.clear();
  outSent_ = 0;
  reply_.clear();
  accept_.clear();
  frames_ = FrameReader(settings_.messageLimit);
}

// The transport goes before the descriptor it works on, and tls_ is cleared with it because it
// points into the same object. Calling this again is harmless: fd_ is then -1 and there is nothing
// left to close.
void ClientStream::abort(bool hard) {
  transport_.reset();
  tls_ = nullptr;
  if (fd_ >= 0) {
    if (hard) {
      // Lingering switched on with a time of zero makes close() drop unsent data and send a reset
      // instead of a normal end.
      linger reset{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd_);
    fd_ = -1;
  }
  readPending_ = false;
  // A stream that was never started stays idle.
  if (phase_ != Phase::idle) phase_ = Phase::ended;
}

// The phase check lets onEnd run at most once per start(), even when several layers notice the
// same failure.
void ClientStream::finish(Ending ending) {
  if (phase_ == Phase::ended || phase_ == Phase::idle) return;
  // Recorded before abort() overwrites phase_ with ended.
  ending.phase = phase_;
  abort();
  // Last on purpose: the handler may start the stream again, so nothing after this may touch the
  // members.
  handler_.onEnd(*this, ending);
}

// While connecting, only writability matters, and in `held` neither direction is wanted, so the
// stream rests there until proceed() or abort().
bool ClientStream::wantsRead() const {
  switch (phase_) {
    case Phase::tlsHandshake:
      return !tlsWantsWrite_;
    case Phase::upgrading:
    case Phase::refused:
    case Phase::open:
    case Phase::closing:
      return true;
    default:
      return false;
  }
}

bool ClientStream::wantsWrite() const {
  switch (phase_) {
    case Phase::connecting:
      return true;
    case Phase::tlsHandshake:
      return tlsWantsWrite_;
    case Phase::upgrading:
    case Phase::refused:
    case Phase::open:
    case Phase::closing:
      // A TLS read can itself need to write, so this may be true with nothing queued in out_.
      return tlsWantsWrite_ || unsent() > 0;
    default:
      return false;
  }
}

void ClientStream::advance(bool readable, bool writable, char* buffer, std::size_t size, int reads) {
  readPending_ = false;
  switch (phase_) {
    case Phase::connecting: {
      const std::optional<int> outcome = dialOutcome(fd_);
      // Still in progress: the phase stays, and the next call asks again.
      if (!outcome) return;
      if (*outcome != 0) {
        finish(endingOf(Ending::Kind::connectFailed, {}, *outcome));
        return;
      }
      if (settings_.tls != nullptr) {
        beginTls();
      } else {
        connected();
      }
      return;
    }
    case Phase::tlsHandshake:
      stepTls();
      return;
    case Phase::upgrading:
    case Phase::refused:
    case Phase::open:
    case Phase::closing: {
      // A read that had to wait for the socket to take bytes is tried again with the write.
      const bool retryRead = tlsWantsWrite_;
      if (writable || tlsWantsWrite_) {
        tlsWantsWrite_ = false;
        // flush() can fail and report the end, and the handler may then start a new connection.
        // The phase alone would not show that, as the new run is not ended; the buffer must not be
        // read into on its behalf.
        const std::uint64_t generation = generation_;
        flush();
        if (generation != generation_ || phase_ == Phase::ended) return;
      }
      if (readable || retryRead) readSome(buffer, size, reads);
      return;
    }
    case Phase::idle:
    case Phase::held:
    case Phase::ended:
      return;
  }
}

void ClientStream::beginTls() {
  Result<std::unique_ptr<net::TLSClientTransport>> tls =
      net::TLSClientTransport::create(fd_, settings_.tls, settings_.serverName);
  if (!tls) {
    finish(endingOf(Ending::Kind::tlsFailed, tls.error().message()));
    return;
  }
  // Taken before the move below empties the result; transport_ stays the owner.
  tls_ = tls->get();
  transport_ = std::move(*tls);
  phase_ = Phase::tlsHandshake;
  // The client speaks first in TLS. Without this step the stream would wait to read from a server
  // that is itself waiting.
  stepTls();
}

void ClientStream::stepTls() {
  const net::IoResult step = tls_->handshakeStep();
  switch (step.status) {
    case net::IoStatus::wantRead:
      tlsWantsWrite_ = false;
      return;
    case net::IoStatus::wantWrite:
      tlsWantsWrite_ = true;
      return;
    case net::IoStatus::ok:
      tlsWantsWrite_ = false;
      // The handler decides here, before any request has been sent; proceed() later continues with
      // connected().
      if (settings_.holdAfterTls) {
        phase_ = Phase::held;
        handler_.onHeld(*this);
        return;
      }
      connected();
      return;
    default:
      finish(endingOf(Ending::Kind::tlsFailed,
                      tls_->failure().empty() ? "the connection was closed" : tls_->failure()));
  }
}

void ClientStream::proceed() {
  if (phase_ == Phase::held) connected();
}

// Plain and TLS connections meet here. After TLS transport_ is already set, so a null pointer
// means plain TCP.
void ClientStream::connected() {
  if (transport_ == nullptr) transport_ = std::make_unique<net::PlainTransport>(fd_);
  if (!settings_.webSocket) {
    phase_ = Phase::open;
    handler_.onOpen(*this);
    return;
  }
  phase_ = Phase::upgrading;
  const std::string key = settings_.key.empty() ? randomHandshakeKey() : settings_.key;
  // Kept for takeReply(), which compares it with the server's answer to this very key.
  accept_ = ws::acceptValue(key);
  out_.append(upgradeRequest(settings_.target, settings_.hostHeader, key));
  flush();
}

ws::MaskKey ClientStream::mask() const { return settings_.fixedMask ? *settings_.fixedMask : randomMaskKey(); }

void ClientStream::sendText(std::string_view payload) {
  if (phase_ != Phase::open) return;
  ws::appendMaskedFrame(out_, ws::Opcode::Text, payload, mask());
  flush();
}

void ClientStream::sendClose(std::uint16_t code) {
  if (phase_ != Phase::open) return;
  // The status goes high byte first: 1000 is 0x03e8, sent as 0x03 and 0xe8.
  const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  ws::appendMaskedFrame(out_, ws::Opcode::Close, std::string_view(status, 2), mask());
  // Set before flush(), which may end the stream: set afterwards, it would overwrite ended, and
  // the ending would name the wrong phase.
  phase_ = Phase::closing;
  flush();
}

void ClientStream::sendTextAndClose(std::string_view payload, std::uint16_t code) {
  if (phase_ != Phase::open) return;
  // Only queued here; the flush in sendClose() sends both frames together, and no callback can run
  // between them.
  ws::appendMaskedFrame(out_, ws::Opcode::Text, payload, mask());
  sendClose(code);
}

void ClientStream::sendBytes(std::string_view bytes) {
  if (phase_ != Phase::upgrading && phase_ != Phase::open && phase_ != Phase::closing) return;
  out_.append(bytes);
  flush();
}

void ClientStream::closeTls() {
  if (phase_ != Phase::open || tls_ == nullptr) return;
  phase_ = Phase::closing;
  tls_->shutdownWrite();  // close_notify; the server's end of stream follows
}

// Sends until out_ is empty or the transport cannot go on. After 400 of 1000 bytes outSent_ is 400
// and unsent() is 600, which keeps wantsWrite() true. The buffer is cleared only once everything
// is out, so the sent part is never moved away byte by byte. A failure ends the stream from in
// here, so callers must check before they continue.
void ClientStream::flush() {
  while (outSent_ < out_.size()) {
    iovec bytes{out_.data() + outSent_, out_.size() - outSent_};
    const net::IoResult wrote = transport_->write(&bytes, 1);
    if (wrote.status == net::IoStatus::ok) {
      outSent_ += wrote.bytes;
      continue;
    }
    if (wrote.status == net::IoStatus::wantWrite || wrote.status == net::IoStatus::wantRead) return;
    endOnTransport(wrote);
    return;
  }
  out_.clear();
  outSent_ = 0;
  // With the queue empty the pong has left too, and the next ping gets its own.
  pongQueued_ = false;
}

void ClientStream::endOnTransport(const net::IoResult& result) {
  // OpenSSL reports a peer that closed without its close_notify as a failure in its own
  // words; it is the same as any other end without a close frame.
  const bool unannounced =
      result.status == net::IoStatus::error && tls_ != nullptr && tls_->failure().find("unexpected eof") != std::string::npos;
  if (result.status == net::IoStatus::eof || unannounced) {
    // The end of the stream is a normal way for a refusal's body to finish, so the refusal is
    // reported rather than a bare eof.
    if (phase_ == Phase::refused) {
      endRefused();
      return;
    }
    finish(endingOf(Ending::Kind::eof));
    return;
  }
  if (tls_ != nullptr) {
    finish(endingOf(Ending::Kind::tlsError, tls_->failure(), result.error));
    return;
  }
  finish(endingOf(Ending::Kind::ioError, {}, result.error));
}

void ClientStream::readSome(char* buffer, std::size_t size, int reads) {
  const std::uint64_t generation = generation_;
  for (int round = 0;; ++round) {
    // Bounds how long one busy connection can keep the caller's loop; the break still reaches the
    // flush below.
    if (round == reads) {
      readPending_ = true;  // the rest on the next turn
      break;
    }
    std::size_t ask = size;
    // Cannot go below zero: a head still incomplete is at most replyHeadLimit long, as
    // parseReplyHead() fails beyond that.
    if (phase_ == Phase::upgrading) ask = std::min(size, replyHeadLimit + refusalBodyLimit - reply_.size());
    // The extra 1 and the inner minimum keep the request at one byte or more, so a read is never
    // asked for nothing.
    if (phase_ == Phase::refused) ask = std::min(size, refusalBodyLimit + 1 - std::min(reply_.size(), refusalBodyLimit));
    const net::IoResult got = transport_->read(buffer, ask);
    if (got.status == net::IoStatus::wantRead) break;
    if (got.status == net::IoStatus::wantWrite) {
      tlsWantsWrite_ = true;
      break;
    }
    if (got.status != net::IoStatus::ok) {
      endOnTransport(got);
      return;
    }
    if (phase_ == Phase::upgrading || phase_ == Phase::refused) {
      takeReply(buffer, got.bytes);
    } else {
      handler_.onRead(*this, got.bytes);
      // The handler may have ended or restarted the stream, and frames_ may now belong to another
      // connection.
      if (generation != generation_ || phase_ == Phase::ended) return;
      if (settings_.webSocket) frames_.feed(std::string_view(buffer, got.bytes), *this);
    }
    if (generation != generation_ || phase_ == Phase::ended) return;
    if (!transport_->mayHaveMore(got.bytes, ask)) break;
  }
  // Pongs are only queued while frames are read, then sent together here.
  if (unsent() > 0) flush();  // pongs
}

// Collects the reply until its head is whole, then either opens the stream or turns to the
// refusal's body. The bytes may arrive in pieces of any size, so the head is parsed again from the
// start each time.
void ClientStream::takeReply(const char* data, std::size_t size) {
  reply_.append(data, size);
  if (phase_ == Phase::upgrading) {
    Result<std::optional<ReplyHead>> head = parseReplyHead(reply_);
    if (!head) {
      finish(endingOf(Ending::Kind::badReply, head.error().message()));
      return;
    }
    if (!*head) return;
    if ((*head)->status == 101) {
      if ((*head)->accept != accept_) {
        finish(endingOf(Ending::Kind::wrongAccept));
        return;
      }
      // Frames that came with the head are read from a copy: the reply's buffer goes.
      std::string rest = reply_.substr((*head)->headLength);
      // Swapping with an empty string releases the memory, which clear() would keep for the life
      // of the connection.
      std::string().swap(reply_);
      const std::uint64_t generation = generation_;
      phase_ = Phase::open;
      handler_.onOpen(*this);
      if (generation != generation_ || phase_ != Phase::open || rest.empty()) return;
      handler_.onRead(*this, rest.size());
      if (generation != generation_ || phase_ == Phase::ended) return;
      frames_.feed(rest, *this);
      return;
    }
    phase_ = Phase::refused;
    refusal_ = endingOf(Ending::Kind::refused);
    refusal_.status = (*head)->status;
    refusal_.reasonPhrase = std::move((*head)->reasonPhrase);
    reply_.erase(0, (*head)->headLength);
    // Without a usable Content-Length the body has no known end, so the limit or the end of the
    // stream finishes it.
    refusalBodyEnd_ = (*head)->contentLength.value_or(std::string::npos);
  }
  // A refusal: its body says why; only its start is kept.
  if (reply_.size() >= refusalBodyEnd_ || reply_.size() >= refusalBodyLimit) endRefused();
}

void ClientStream::endRefused() {
  // More than the body may have arrived: with a Content-Length of 12 and 20 bytes read, 12 are
  // kept.
  reply_.resize(std::min({reply_.size(), refusalBodyEnd_, refusalBodyLimit}));
  Ending ending = std::move(refusal_);
  ending.body = std::move(reply_);
  reply_.clear();
  finish(std::move(ending));
}

bool ClientStream::onMessage(std::string_view payload) {
  const std::uint64_t generation = generation_;
  handler_.onMessage(*this, payload);
  // False makes the reader return without touching its members again, which matters because
  // start() replaces frames_. While closing, messages are still handed on until the server's close
  // frame comes.
  return generation == generation_ && (phase_ == Phase::open || phase_ == Phase::closing);
}

bool ClientStream::onPing(std::string_view payload) {
  // Nothing is answered once our close frame is queued, as no frame may follow it.
  if (phase_ == Phase::open && !pongQueued_) {
    ws::appendMaskedFrame(out_, ws::Opcode::Pong, payload, mask());
    pongQueued_ = true;
  }
  return true;
}

void ClientStream::onClose(std::optional<std::uint16_t> code, std::string_view) {
  // In the closing phase our own close frame is already queued, so the server's is the answer and
  // gets none.
  if (phase_ == Phase::open) {
    // Answered before leaving, as the protocol asks.
    const std::uint16_t echo = code.value_or(ws::closeNormal);
    const char status[2] = {static_cast<char>(echo >> 8), static_cast<char>(echo & 0xff)};
    ws::appendMaskedFrame(out_, ws::Opcode::Close, std::string_view(status, 2), mask());
    const std::uint64_t generation = generation_;
    flush();
    // A failed flush has already reported its own ending.
    if (generation != generation_ || phase_ == Phase::ended) return;
  }
  Ending closed = endingOf(Ending::Kind::closeFrame);
  closed.closeCode = code;
  finish(std::move(closed));
}

void ClientStream::onFault(std::string_view fault) {
  finish(endingOf(Ending::Kind::protocolError, std::string(fault)));
}

}  // namespace quorvel::wire
