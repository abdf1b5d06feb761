#include "ws/connection.h"

#include <climits>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/counters.h"

namespace quorvel::ws {
namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);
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
      turn_(net::LoopTurn::of(stream_->socket().get_executor().context())),
      reader_(readLimit, headroom) {}

Connection::~Connection() {
  releaseBatch();
  for (SharedFrame* f : queue_) f->release();
}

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
      net::startReadingWait(turn_, stream_->socket(),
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
        queueControl(pongFrame(event.payload), false);
        break;
      case Kind::Fail:
        // The peer's close frame was the last byte it had sent: after the echo, nothing of
        // its input is left to reset the connection when it closes.
        peerClosedCleanly_ = event.closeEcho && pos == size && drained_;
        if (!event.reply.empty()) queueControl(std::move(event.reply), true);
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

bool Connection::enqueue(SharedFrame& frame) {
  {
    std::lock_guard lock(queueMu_);
    if (!closed_) {
      queue_.push_back(&frame);
      if (scheduled_ || !started_) return false;
      scheduled_ = true;
      return true;
    }
  }
  frame.release();
  return false;
}

void Connection::wakeWriter() {
  net::TurnWriter* writer = this;
  turn_.schedule(std::shared_ptr<net::TurnWriter>(shared_from_this(), writer));
}

void Connection::start() {
  bool flushNow = false;
  {
    std::lock_guard lock(queueMu_);
    started_ = true;
    if (!scheduled_ && !queue_.empty()) flushNow = scheduled_ = true;
  }
  if (flushNow) wakeWriter();
  else if (!control_.empty()) scheduleFlush();  // a close asked for before the start
  // The peer sends its first frame after it has seen the handshake reply, just written:
  // start with a readiness wait, unless the transport may hold bytes read earlier.
  drained_ = !stream_->transport().mayHoldInput();
  readAvailable();
}

void Connection::closeWith(std::uint16_t code, std::string_view reason) {
  asio::post(executor(), [self = shared_from_this(), frame = closeFrame(code, reason)]() mutable {
    if (self->readEnded_ || self->closeQueued_) return;  // closing already
    bool started = false;
    {
      std::lock_guard lock(self->queueMu_);
      started = self->started_;
    }
    if (started) return self->queueControl(std::move(frame), true);
    // The handshake reply may still be on its way: the close waits in control_ for start().
    self->control_ = std::move(frame);
    self->controlIsClose_ = true;
    self->closeQueued_ = true;
    std::lock_guard lock(self->queueMu_);
    self->closed_ = true;
  });
}

void Connection::queueControl(std::string frame, bool isClose) {
  if (failed_ || closeQueued_) return;  // nothing follows a close frame
  control_ = std::move(frame);          // a newer ping's pong replaces an unsent one
  controlIsClose_ = isClose;
  controlSince_ = turn_.timing().now();
  if (isClose) {
    closeQueued_ = true;
    std::lock_guard lock(queueMu_);
    closed_ = true;
  }
  scheduleFlush();
}

void Connection::scheduleFlush() {
  {
    std::lock_guard lock(queueMu_);
    if (scheduled_) return;
    scheduled_ = true;
  }
  // Control replies come from the reader, on the connection's loop: an idle writer sends
  // them at once instead of waiting for the next coalescing window. The peer is waiting
  // for a pong, and a close reply ends the connection.
  flush();
}

void Connection::releaseBatch() {
  for (SharedFrame* f : batch_) f->release();
  batch_.clear();
  batchControl_.clear();
  batchHasClose_ = false;
  batchOffset_ = 0;
  ++batchId_;
}

void Connection::flush() {
  for (;;) {
    iovec buffers[maxWriteBuffers];
    int count = nextWrite(buffers);
    if (count == 0 || !afterWrite(stream_->transport().write(buffers, count))) return;
  }
}

int Connection::nextWrite(iovec* buffers, bool* deferred) {
  for (;;) {
    if (failed_) return 0;
    if (batch_.empty() && batchControl_.empty()) {
      {
        std::lock_guard lock(queueMu_);
        if (deferred != nullptr && !queue_.empty() && control_.empty()) {
          *deferred = true;  // the caller hands these frames to the next window
          return 0;
        }
        // The batch is empty: swapping hands its storage to the queue for the next frames.
        batch_.swap(queue_);
        if (batch_.empty() && control_.empty()) {
          scheduled_ = false;
          // Going idle: storage that grew in a burst is given back.
          if (queue_.capacity() > keptFrames) FrameList().swap(queue_);
          if (batch_.capacity() > keptFrames) FrameList().swap(batch_);
          return 0;
        }
      }
      if (!control_.empty()) {
        // A pong that could not get its turn in time is skipped; a close reply always goes.
        bool stale = turn_.timing().now() - controlSince_ > turn_.timing().controlTimeout;
        if (controlIsClose_ || !stale) {
          batchControl_ = std::move(control_);
          batchHasClose_ = controlIsClose_;
        }
        control_.clear();
      }
      // Frames queued after a close frame are never written: release them unwritten.
      if (closeSent_ || batchHasClose_) {
        for (SharedFrame* f : batch_) f->release();
        batch_.clear();
      }
      batchOffset_ = 0;
      if (batch_.empty() && batchControl_.empty()) continue;
    }

    // Gather what is left of the batch, control reply first, from batchOffset_ on.
    int count = 0;
    std::size_t skip = batchOffset_;
    auto add = [&](std::string_view bytes) {
      if (count == maxWriteBuffers) return;
      if (skip >= bytes.size()) {
        skip -= bytes.size();
        return;
      }
      buffers[count++] = iovec{const_cast<char*>(bytes.data()) + skip, bytes.size() - skip};
      skip = 0;
    };
    if (!batchControl_.empty()) add(batchControl_);
    for (SharedFrame* f : batch_) add(f->bytes());
    if (count > 0) return count;
    // The whole batch is out.
    if (!batch_.empty()) {
      std::uint64_t bytes = 0;
      for (SharedFrame* f : batch_) bytes += f->bytes().size();
      counters::add(counters::deliveriesWritten, batch_.size());
      counters::add(counters::bytesRelayed, bytes);
    }
    if (batchHasClose_) closeSent_ = true;
    releaseBatch();
    if (deadline_) deadline_->cancel();
    if (closeSent_ && finishWaiter_) finishWaiter_->cancel();
  }
}

bool Connection::afterWrite(net::IoResult r) {
  if (r.status == net::IoStatus::ok) {
    batchOffset_ += r.bytes;
    return true;
  }
  if (r.status == net::IoStatus::error || r.status == net::IoStatus::eof) {
    fail();
    return false;
  }
  // Blocked: wait for the socket, and give the batch its deadline once.
  if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(executor());
  if (deadlineFor_ != batchId_) {
    deadlineFor_ = batchId_;
    deadline_->expires_after(batch_.empty() ? turn_.timing().controlTimeout : turn_.timing().writeTimeout);
    deadline_->async_wait([self = shared_from_this(), id = batchId_](const boost::system::error_code& ec) {
      if (ec || self->batchId_ != id || self->failed_) return;
      counters::add(counters::stalledDrops);
      self->fail();
    });
  }
  auto type = r.status == net::IoStatus::wantRead ? net::Socket::wait_read : net::Socket::wait_write;
  stream_->socket().async_wait(type, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      if (!self->failed_) self->fail();
      return;
    }
    self->flush();
    // A writer that had to wait for its socket gets frames faster than it can send them.
    self->stampWriteEnd(self->turn_.timing().now().time_since_epoch().count());
  });
  return false;
}

void Connection::fail() {
  if (failed_) return;
  failed_ = true;
  // At once, without a close frame; a read blocked on it fails promptly. With a reset: a
  // peer that stopped reading would otherwise leave the kernel holding a full send buffer
  // for it, in an orphaned socket, until the kernel gives up on the peer minutes later.
  stream_->abort();
  FrameList dropped;
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (SharedFrame* f : dropped) f->release();
  releaseBatch();
  if (deadline_) deadline_->cancel();
  if (finishWaiter_) finishWaiter_->cancel();
  onWriteFailure();
}

void Connection::finish(std::function<void()> done) {
  asio::co_spawn(executor(), closeGracefully(),
                 [self = shared_from_this(), done = std::move(done)](std::exception_ptr) { done(); });
}

asio::awaitable<void> Connection::closeGracefully() {
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
  }
  if (closeQueued_ && !closeSent_ && !failed_) {
    asio::steady_timer wait(executor(), turn_.timing().controlTimeout);
    finishWaiter_ = &wait;
    co_await wait.async_wait(token);
    finishWaiter_ = nullptr;
  }
  bool linger = closeSent_ && !failed_;
  bool writable = !failed_;
  FrameList dropped;
  {
    std::lock_guard lock(queueMu_);
    dropped.swap(queue_);
  }
  for (SharedFrame* f : dropped) f->release();
  failed_ = true;
  releaseBatch();
  if (deadline_) deadline_->cancel();
  // Lingering waits for the peer's end so that input arriving late can't reset the
  // connection under our last frame. A plain peer that closed properly and sent nothing
  // after its close frame has no such input: closing now sends our FIN after the echo all
  // the same, and saves the shutdown, the wait and its timer. TLS peers answer our
  // close_notify, so they get the lingering close.
  if (linger && !(peerClosedCleanly_ && !stream_->transport().mayHoldInput())) {
    co_await stream_->lingerAndClose(turn_.timing().controlTimeout);
  } else if (writable) {
    // The peer ended the connection (a TLS peer perhaps with its close_notify): ours goes
    // back before the close.
    stream_->endAndClose();
  }
  stream_->close();
}

}  // namespace quorvel::ws
