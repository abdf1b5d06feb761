#include "ws/connection.h"

#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace quorvel::ws {
namespace {

constexpr std::size_t readChunk = 64 * 1024;

// One read buffer per thread: every connection of an executor runs on one thread, and a
// connection uses the buffer only between two suspensions, so idle connections hold none.
char* threadReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[readChunk]);
  return buffer.get();
}

}  // namespace

Connection::Connection(std::unique_ptr<net::Stream> stream, std::uint64_t readLimit, std::size_t headroom)
    : stream_(std::move(stream)),
      writer_(*stream_, net::LoopTurn::of(stream_->socket().get_executor().context()), *this),
      reader_(readLimit, headroom) {}

Connection::~Connection() = default;

void Connection::resumeReading() {
  paused_ = false;
  if (consuming_) return;  // the reader that handed the message over goes on by itself
  readAvailable();
}

void Connection::readAvailable() {
  if (!pendingInput_.empty()) {
    std::string pending = std::move(pendingInput_);
    pendingInput_.clear();
    if (!consume(pending.data(), pending.size())) return;
  }
  for (;;) {
    if (paused_ || readEnded_) return;
    if (!stream_->isOpen()) {
      endReading();
      return;
    }
    net::IoResult r{net::IoStatus::wantRead};
    if (!drained_) {
      char* buffer = threadReadBuffer();
      r = stream_->transport().read(buffer, readChunk);
      if (r.status == net::IoStatus::ok) {
        // A short read emptied the socket: what comes next needs a readiness wait, also
        // after a pause, and the wait needs no read to find out.
        drained_ = !stream_->transport().mayHaveMore(r.bytes, readChunk);
        if (!consume(buffer, r.bytes)) return;
        if (!drained_ || !stream_->isOpen()) continue;
        r.status = net::IoStatus::wantRead;
      }
    }
    if (r.status != net::IoStatus::wantRead && r.status != net::IoStatus::wantWrite) {
      endReading();
      return;
    }
    if (r.status == net::IoStatus::wantRead && stream_->transport().waitsByReading()) {
      net::ReadingWaitTarget* target = this;
      net::startReadingWait(turn(), stream_->socket(),
                            std::shared_ptr<net::ReadingWaitTarget>(shared_from_this(), target));
      return;
    }
    // The wait re-arms the descriptor, so it also sees bytes that arrived while paused.
    auto type = r.status == net::IoStatus::wantRead ? net::Socket::wait_read : net::Socket::wait_write;
    stream_->socket().async_wait(type, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->drained_ = false;
      if (ec) self->endReading();
      else self->readAvailable();
    });
    return;
  }
}

void Connection::onReadingWait(const boost::system::error_code& ec, char* data, std::size_t size, bool drained) {
  drained_ = !ec && drained;
  if (ec) return endReading();
  if (stream_->transport().takeWaited(data, size, !drained)) {
    // TLS: the transport opens what the wait read at the next read.
    drained_ = false;
    readAvailable();
    return;
  }
  if (consume(data, size)) readAvailable();
}

bool Connection::consume(char* data, std::size_t size) {
  using Kind = MessageReader::Event::Kind;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t used = 0;
    auto event = reader_.feed(std::span<char>(data + pos, size - pos), used);
    pos += used;
    switch (event.kind) {
      case Kind::Message:
        consuming_ = true;
        onMessage(std::move(event.payload));
        consuming_ = false;
        if (readEnded_) return false;
        if (paused_) {
          // The thread's read buffer is shared: keep the rest of the bytes for resuming.
          pendingInput_.assign(data + pos, size - pos);
          return false;
        }
        break;
      case Kind::Ping:
        writer_.queueControl(pongFrame(event.payload), false);
        break;
      case Kind::Fail:
        // The peer's close frame was the last byte it had sent: after the echo, nothing of
        // its input is left to reset the connection when it closes.
        peerClosedCleanly_ = event.closeEcho && pos == size && drained_;
        if (!event.reply.empty()) writer_.queueControl(std::move(event.reply), true);
        endReading();
        return false;
      case Kind::Pong:
      case Kind::NeedMore:
        if (used == 0) return true;
        break;
    }
  }
  return true;
}

void Connection::endReading() {
  if (readEnded_) return;
  readEnded_ = true;
  pendingInput_.clear();
  onReadEnd();
}

void Connection::start() {
  writer_.start();
  // The peer sends its first frame after it has seen the handshake reply, just written:
  // start with a readiness wait, unless the transport may hold bytes read earlier.
  drained_ = !stream_->transport().mayHoldInput();
  readAvailable();
}

void Connection::closeWith(std::uint16_t code, std::string_view reason) {
  asio::post(executor(), [self = shared_from_this(), frame = closeFrame(code, reason)]() mutable {
    if (self->readEnded_ || self->writer_.closeQueued()) return;  // closing already
    self->writer_.queueClose(std::move(frame));
  });
}

void Connection::finish(std::function<void()> done) {
  asio::co_spawn(executor(), closeGracefully(),
                 [self = shared_from_this(), done = std::move(done)](std::exception_ptr) { done(); });
}

asio::awaitable<void> Connection::closeGracefully() {
  writer_.refuseFrames();
  co_await writer_.waitForCloseFrame();
  bool linger = writer_.closeSent() && !writer_.failed();
  bool writable = !writer_.failed();
  writer_.dropAll();
  // Lingering waits for the peer's end so that input arriving late can't reset the
  // connection under our last frame. A plain peer that closed properly and sent nothing
  // after its close frame has no such input: closing now sends our FIN after the echo all
  // the same, and saves the shutdown, the wait and its timer. TLS peers answer our
  // close_notify, so they get the lingering close.
  if (linger && !(peerClosedCleanly_ && !stream_->transport().mayHoldInput())) {
    co_await stream_->lingerAndClose(turn().timing().controlTimeout);
  } else if (writable) {
    // The peer ended the connection (a TLS peer perhaps with its close_notify): ours goes
    // back before the close.
    stream_->endAndClose();
  }
  stream_->close();
}

}  // namespace quorvel::ws
