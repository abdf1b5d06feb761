#include "ws/connection.h"

#include <climits>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::ws {
namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t readChunk = 64 * 1024;
constexpr int maxBatchBuffers = IOV_MAX < 1024 ? IOV_MAX : 1024;

// One read buffer per thread: every connection of an executor runs on one thread, and a
// connection uses the buffer only between two suspensions, so idle connections hold none.
char* threadReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[readChunk]);
  return buffer.get();
}

}  // namespace

Connection::Connection(std::unique_ptr<net::Stream> stream, std::uint64_t readLimit, std::size_t headroom)
    : stream_(std::move(stream)), reader_(readLimit, headroom) {}

Connection::~Connection() {
  releaseBatch();
  for (SharedFrame* f : queue_) f->release();
}

asio::awaitable<std::optional<std::string>> Connection::readMessage() {
  // Handles one event; true when it ends this call (a message, or the end of reading).
  auto handle = [this](MessageReader::Event& event, std::optional<std::string>& out) -> bool {
    using Kind = MessageReader::Event::Kind;
    switch (event.kind) {
      case Kind::Message:
        out = std::move(event.payload);
        return true;
      case Kind::Ping:
        queueControl(pongFrame(event.payload), false);
        return false;
      case Kind::Pong:
      case Kind::NeedMore:
        return false;
      case Kind::Fail:
        if (!event.reply.empty()) queueControl(std::move(event.reply), true);
        return true;
    }
    return false;
  };

  std::optional<std::string> out;
  while (!pendingInput_.empty()) {
    std::size_t used = 0;
    auto event = reader_.feed(std::span<char>(pendingInput_.data(), pendingInput_.size()), used);
    pendingInput_.erase(0, used);
    if (handle(event, out)) {
      if (!out) pendingInput_.clear();
      co_return out;
    }
  }
  pendingInput_.shrink_to_fit();

  for (;;) {
    char* buffer = threadReadBuffer();
    net::IoResult r = co_await stream_->readSome(buffer, readChunk);
    if (r.status != net::IoStatus::ok) co_return std::nullopt;
    // No suspension from here to the return: the thread's buffer stays ours.
    std::size_t pos = 0;
    while (pos < r.bytes) {
      std::size_t used = 0;
      auto event = reader_.feed(std::span<char>(buffer + pos, r.bytes - pos), used);
      pos += used;
      if (handle(event, out)) {
        if (out) pendingInput_.assign(buffer + pos, r.bytes - pos);
        co_return out;
      }
      if (used == 0 && event.kind == MessageReader::Event::Kind::NeedMore) break;
    }
  }
}

void Connection::send(SharedFrame& frame) {
  {
    std::lock_guard lock(queueMu_);
    if (!closed_) {
      queue_.push_back(&frame);
      if (scheduled_ || !started_) return;
      scheduled_ = true;
    } else {
      frame.release();
      return;
    }
  }
  asio::post(stream_->socket().get_executor(), [self = shared_from_this()] { self->flush(); });
}

void Connection::start() {
  {
    std::lock_guard lock(queueMu_);
    started_ = true;
    if (scheduled_ || queue_.empty()) return;
    scheduled_ = true;
  }
  asio::post(stream_->socket().get_executor(), [self = shared_from_this()] { self->flush(); });
}

void Connection::queueControl(std::string frame, bool isClose) {
  if (failed_ || closeQueued_) return;  // nothing follows a close frame
  control_ = std::move(frame);          // a newer ping's pong replaces an unsent one
  controlIsClose_ = isClose;
  controlSince_ = std::chrono::steady_clock::now();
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
  asio::post(stream_->socket().get_executor(), [self = shared_from_this()] { self->flush(); });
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
    if (failed_) return;
    if (batch_.empty() && batchControl_.empty()) {
      std::vector<SharedFrame*> taken;
      {
        std::lock_guard lock(queueMu_);
        taken.swap(queue_);
        // Frames queued after a close frame are never written: release them unwritten.
        if (taken.empty() && control_.empty()) {
          scheduled_ = false;
          return;
        }
      }
      if (!control_.empty()) {
        // A pong that could not get its turn in time is skipped; a close reply always goes.
        bool stale = std::chrono::steady_clock::now() - controlSince_ > controlTimeout;
        if (controlIsClose_ || !stale) {
          batchControl_ = std::move(control_);
          batchHasClose_ = controlIsClose_;
        }
        control_.clear();
      }
      if (closeSent_ || batchHasClose_) {
        for (SharedFrame* f : taken) f->release();
      } else {
        batch_.swap(taken);
      }
      batchOffset_ = 0;
      if (batch_.empty() && batchControl_.empty()) continue;
    }

    // Gather what is left of the batch, control reply first, from batchOffset_ on.
    iovec buffers[maxBatchBuffers];
    int count = 0;
    std::size_t skip = batchOffset_;
    auto add = [&](std::string_view bytes) {
      if (count == maxBatchBuffers) return;
      if (skip >= bytes.size()) {
        skip -= bytes.size();
        return;
      }
      buffers[count++] = iovec{const_cast<char*>(bytes.data()) + skip, bytes.size() - skip};
      skip = 0;
    };
    if (!batchControl_.empty()) add(batchControl_);
    for (SharedFrame* f : batch_) add(f->bytes());
    if (count == 0) {  // the whole batch is out
      if (batchHasClose_) closeSent_ = true;
      releaseBatch();
      if (deadline_) deadline_->cancel();
      if (closeSent_ && finishWaiter_) finishWaiter_->cancel();
      continue;
    }

    net::IoResult r = stream_->transport().write(buffers, count);
    if (r.status == net::IoStatus::ok) {
      batchOffset_ += r.bytes;
      continue;
    }
    if (r.status == net::IoStatus::error || r.status == net::IoStatus::eof) {
      fail();
      return;
    }
    // Blocked: wait for the socket, and give the batch its deadline once.
    if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(stream_->socket().get_executor());
    if (deadlineFor_ != batchId_) {
      deadlineFor_ = batchId_;
      deadline_->expires_after(batch_.empty() ? std::chrono::seconds(controlTimeout) : writeTimeout);
      deadline_->async_wait([self = shared_from_this(), id = batchId_](const boost::system::error_code& ec) {
        if (!ec && self->batchId_ == id && !self->failed_) self->fail();
      });
    }
    auto type = r.status == net::IoStatus::wantRead ? net::Socket::wait_read : net::Socket::wait_write;
    stream_->socket().async_wait(type, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) {
        if (!self->failed_) self->fail();
        return;
      }
      self->flush();
    });
    return;
  }
}

void Connection::fail() {
  if (failed_) return;
  failed_ = true;
  std::vector<SharedFrame*> dropped;
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (SharedFrame* f : dropped) f->release();
  releaseBatch();
  stream_->close();  // a read blocked on it fails promptly
  if (deadline_) deadline_->cancel();
  if (finishWaiter_) finishWaiter_->cancel();
  onWriteFailure();
}

asio::awaitable<void> Connection::finish() {
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
  }
  if (closeQueued_ && !closeSent_ && !failed_) {
    asio::steady_timer wait(stream_->socket().get_executor(), controlTimeout);
    finishWaiter_ = &wait;
    co_await wait.async_wait(token);
    finishWaiter_ = nullptr;
  }
  bool linger = closeSent_ && !failed_;
  std::vector<SharedFrame*> dropped;
  {
    std::lock_guard lock(queueMu_);
    dropped.swap(queue_);
  }
  for (SharedFrame* f : dropped) f->release();
  failed_ = true;
  releaseBatch();
  if (deadline_) deadline_->cancel();
  if (linger) co_await stream_->lingerAndClose(controlTimeout);
  stream_->close();
}

}  // namespace quorvel::ws
