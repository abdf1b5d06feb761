#include "ws/reader.h"

#include <span>

#include "ws/writer.h"

namespace quorvel::ws {
namespace {

constexpr std::size_t readChunk = 64 * 1024;

// One read buffer per thread: every connection of a loop runs on one thread, and a reader
// uses the buffer only between two suspensions, so idle connections hold none.
char* threadReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[readChunk]);
  return buffer.get();
}

}  // namespace

net::Stream& Reader::stream() { return writer_.stream(); }

void Reader::start() {
  // The peer sends its first frame after it has seen the handshake reply, just written:
  // start with a readiness wait, unless the transport may hold bytes read earlier.
  drained_ = !stream().transport().mayHoldInput();
  readAvailable();
}

void Reader::resume() {
  paused_ = false;
  if (consuming_) return;  // the reading that handed the message over goes on by itself
  readAvailable();
}

void Reader::readAvailable() {
  if (!pendingInput_.empty()) {
    std::string pending = std::move(pendingInput_);
    pendingInput_.clear();
    if (!consume(pending.data(), pending.size())) return;
  }
  for (;;) {
    if (paused_ || ended_) return;
    if (!stream().isOpen()) {
      end();
      return;
    }
    net::IoResult r{net::IoStatus::wantRead};
    if (!drained_) {
      char* buffer = threadReadBuffer();
      r = stream().transport().read(buffer, readChunk);
      if (r.status == net::IoStatus::ok) {
        // A short read emptied the socket: what comes next needs a readiness wait, also
        // after a pause, and the wait needs no read to find out.
        drained_ = !stream().transport().mayHaveMore(r.bytes, readChunk);
        if (!consume(buffer, r.bytes)) return;
        if (!drained_ || !stream().isOpen()) continue;
        r.status = net::IoStatus::wantRead;
      }
    }
    if (r.status != net::IoStatus::wantRead && r.status != net::IoStatus::wantWrite) {
      end();
      return;
    }
    if (r.status == net::IoStatus::wantRead && stream().transport().waitsByReading()) {
      net::ReadingWaitTarget* target = this;
      net::startReadingWait(writer_.ownTurn(), stream().socket(),
                            std::shared_ptr<net::ReadingWaitTarget>(sink_.keepAlive(), target));
      return;
    }
    // The wait re-arms the descriptor, so it also sees bytes that arrived while paused.
    auto type = r.status == net::IoStatus::wantRead ? net::Socket::wait_read : net::Socket::wait_write;
    stream().socket().async_wait(type, [this, keep = sink_.keepAlive()](const boost::system::error_code& ec) {
      drained_ = false;
      if (ec) end();
      else readAvailable();
    });
    return;
  }
}

void Reader::onReadingWait(const boost::system::error_code& ec, char* data, std::size_t size, bool drained) {
  drained_ = !ec && drained;
  if (ec) return end();
  if (stream().transport().takeWaited(data, size, !drained)) {
    // TLS: the transport opens what the wait read at the next read.
    drained_ = false;
    readAvailable();
    return;
  }
  if (consume(data, size)) readAvailable();
}

bool Reader::consume(char* data, std::size_t size) {
  using Kind = MessageReader::Event::Kind;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t used = 0;
    auto event = frames_.feed(std::span<char>(data + pos, size - pos), used);
    pos += used;
    switch (event.kind) {
      case Kind::Message:
        consuming_ = true;
        sink_.onMessage(std::move(event.payload));
        consuming_ = false;
        if (ended_) return false;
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
        peerClosedCleanly_ = event.closeEcho && pos == size && drained_;
        if (!event.reply.empty()) writer_.queueControl(std::move(event.reply), true);
        end();
        return false;
      case Kind::Pong:
      case Kind::NeedMore:
        if (used == 0) return true;
        break;
    }
  }
  return true;
}

void Reader::end() {
  if (ended_) return;
  ended_ = true;
  pendingInput_.clear();
  sink_.onReadEnd();
}

}  // namespace quorvel::ws
