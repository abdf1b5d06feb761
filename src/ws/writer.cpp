#include "ws/writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "common/counters.h"

namespace quorvel::ws {

Writer::~Writer() {
  releaseBatch();
  for (SharedFrame* f : queue_) f->release();
}

bool Writer::enqueue(SharedFrame& frame) {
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

void Writer::wake() { turn_.schedule(keptAlive()); }

void Writer::start() {
  bool flushNow = false;
  {
    std::lock_guard lock(queueMu_);
    started_ = true;
    if (!scheduled_ && !queue_.empty()) flushNow = scheduled_ = true;
  }
  if (flushNow) wake();
  else if (!control_.empty()) scheduleFlush();  // a close asked for before the start
}

void Writer::queueClose(std::string frame) {
  bool started = false;
  {
    std::lock_guard lock(queueMu_);
    started = started_;
  }
  if (started) return queueControl(std::move(frame), true);
  // The handshake reply may still be on its way: the close waits in control_ for start().
  control_ = std::move(frame);
  controlIsClose_ = true;
  closeQueued_ = true;
  refuseFrames();
}

void Writer::refuseFrames() {
  std::lock_guard lock(queueMu_);
  closed_ = true;
}

void Writer::queueControl(std::string frame, bool isClose) {
  if (failed_ || closeQueued_) return;  // nothing follows a close frame
  control_ = std::move(frame);          // a newer ping's pong replaces an unsent one
  controlIsClose_ = isClose;
  controlSince_ = turn_.timing().now();
  if (isClose) {
    closeQueued_ = true;
    refuseFrames();
  }
  scheduleFlush();
}

void Writer::scheduleFlush() {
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

void Writer::releaseBatch() {
  for (SharedFrame* f : batch_) f->release();
  batch_.clear();
  batchControl_.clear();
  batchHasClose_ = false;
  batchOffset_ = 0;
  ++batchId_;
}

void Writer::flush() {
  for (;;) {
    iovec buffers[maxWriteBuffers];
    int count = nextWrite(buffers);
    if (count == 0 || !afterWrite(stream_.transport().write(buffers, count))) return;
  }
}

int Writer::nextWrite(iovec* buffers, bool* deferred) {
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
    if (closeSent_ && closeWaiter_) closeWaiter_->cancel();
  }
}

bool Writer::afterWrite(net::IoResult r) {
  if (r.status == net::IoStatus::ok) {
    batchOffset_ += r.bytes;
    return true;
  }
  if (r.status == net::IoStatus::error || r.status == net::IoStatus::eof) {
    fail();
    return false;
  }
  // Blocked: wait for the socket, and give the batch its deadline once.
  if (!deadline_) deadline_ = std::make_unique<boost::asio::steady_timer>(stream_.socket().get_executor());
  if (deadlineFor_ != batchId_) {
    deadlineFor_ = batchId_;
    deadline_->expires_after(batch_.empty() ? turn_.timing().controlTimeout : turn_.timing().writeTimeout);
    deadline_->async_wait([self = keptAlive(), id = batchId_](const boost::system::error_code& ec) {
      if (ec || self->batchId_ != id || self->failed_) return;
      counters::add(counters::stalledDrops);
      self->fail();
    });
  }
  auto type = r.status == net::IoStatus::wantRead ? net::Socket::wait_read : net::Socket::wait_write;
  stream_.socket().async_wait(type, [self = keptAlive()](const boost::system::error_code& ec) {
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

void Writer::fail() {
  if (failed_) return;
  failed_ = true;
  // At once, without a close frame; a read blocked on it fails promptly. With a reset: a
  // peer that stopped reading would otherwise leave the kernel holding a full send buffer
  // for it, in an orphaned socket, until the kernel gives up on the peer minutes later.
  stream_.abort();
  FrameList dropped;
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (SharedFrame* f : dropped) f->release();
  releaseBatch();
  if (deadline_) deadline_->cancel();
  if (closeWaiter_) closeWaiter_->cancel();
  owner_.onWriteFailure();
}

boost::asio::awaitable<void> Writer::waitForCloseFrame() {
  if (!closeQueued_ || closeSent_ || failed_) co_return;
  boost::asio::steady_timer wait(stream_.socket().get_executor(), turn_.timing().controlTimeout);
  closeWaiter_ = &wait;
  co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  closeWaiter_ = nullptr;
}

void Writer::dropAll() {
  FrameList dropped;
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (SharedFrame* f : dropped) f->release();
  failed_ = true;
  releaseBatch();
  if (deadline_) deadline_->cancel();
}

}  // namespace quorvel::ws
