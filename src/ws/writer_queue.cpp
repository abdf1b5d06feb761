#include "ws/writer_queue.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>

#include "net/send_batch.h"
#include "ws/connection.h"

namespace quorvel::ws {

WriterQueue::WriterQueue(boost::asio::execution_context& context, Timing timing, BatchFactory makeBatch)
    : boost::asio::execution_context::service(context),
      loop_(static_cast<boost::asio::io_context&>(context)),
      turn_(net::LoopTurn::of(loop_)),
      timing_(timing),
      window_(loop_),
      makeBatch_(makeBatch) {}

WriterQueue::~WriterQueue() = default;

void WriterQueue::schedule(std::shared_ptr<Connection> connection) { schedule(std::move(connection), false); }

void WriterQueue::schedule(std::shared_ptr<Connection> connection, bool hadMoreDuringItsTurn) {
  if (WriterQueue* carrier = carrier_.load(std::memory_order_acquire))
    return carrier->schedule(std::move(connection), hadMoreDuringItsTurn);
  Clock::rep lastWriteEnd = connection->lastWriteEnd_.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(connection));
    if (posted_) return;
    posted_ = true;
  }
  bool windowed =
      hadMoreDuringItsTurn || timing_.now() - Clock::time_point(Clock::duration(lastWriteEnd)) < timing_.busyWriterSpan;
  auto loop = loop_.get_executor();
  if (!windowed) {
    if (loop.running_in_this_thread() && turn_.deferToEndOfReading(*this)) return;
    boost::asio::post(loop, [this] { drain(); });
  } else if (loop.running_in_this_thread()) {
    startWindow();
  } else {
    boost::asio::post(loop, [this] { startWindow(); });
  }
}

void WriterQueue::afterReadyEvents(bool lastReady) {
  // The reading may have been a carried loop's, with this loop's own readings still queued.
  if (lastReady && (joiners_ == 0 || net::nothingReadyOn(loop_))) drain();
  else boost::asio::post(loop_, [this] { drain(); });
}

void WriterQueue::startWindow() {
  window_.expires_after(timing_.coalesceWindow);
  window_.async_wait([this](const boost::system::error_code&) { drain(); });
}

void WriterQueue::joinWindowsOf(WriterQueue* carrier) {
  WriterQueue* previous = carrier_.exchange(carrier, std::memory_order_acq_rel);
  if (previous != nullptr) --previous->joiners_;
  if (carrier == nullptr) return;
  ++carrier->joiners_;
  std::vector<std::shared_ptr<Connection>> moving;
  {
    std::lock_guard lock(mu_);
    moving.swap(pending_);
  }
  for (auto& connection : moving) carrier->schedule(std::move(connection));
}

void WriterQueue::flushNow() {
  {
    std::lock_guard lock(mu_);
    if (!posted_) return;
  }
  // The window's timer still fires, and finds nothing to run.
  drain();
}

void WriterQueue::drain() {
  {
    std::lock_guard lock(mu_);
    running_.swap(pending_);
    posted_ = false;
  }
  if (running_.empty()) return;
  // A writer scheduled from another thread (a sender's loop with a thread of its own) may
  // have joined this turn just as its loop went back to a thread of its own: that thread
  // runs it now.
  std::erase_if(running_, [this](std::shared_ptr<Connection>& connection) {
    WriterQueue& own = connection->writers_;
    if (&own == this || own.carrier_.load(std::memory_order_acquire) == this) return false;
    own.schedule(std::move(connection));
    return true;
  });
  // A ring serves the thread that made it only; a loop that changed threads gets a new one.
  if (batch_ && !batch_->madeOnThisThread()) batch_.reset();
  if (!batch_ && !batchNever_) tryBatch();
  if (batch_ && running_.size() > 1) {
    drainBatched();
  } else {
    for (auto& connection : running_) connection->flush();
  }
  Clock::rep now = timing_.now().time_since_epoch().count();
  for (auto& connection : running_) connection->lastWriteEnd_.store(now, std::memory_order_relaxed);
  running_.clear();
}

void WriterQueue::tryBatch() {
  auto now = timing_.now();
  if (now < nextBatchAttempt_) return;
  net::BatchCreation made = makeBatch_();
  if (made.batch) {
    batch_ = std::move(made.batch);
  } else if (!made.worthRetrying) {
    batchNever_ = true;
  } else {
    nextBatchAttempt_ = now + batchRetryPause_;
    batchRetryPause_ = std::min<std::chrono::steady_clock::duration>(2 * batchRetryPause_, limits::batchRetryLongest);
  }
}

void WriterQueue::drainBatched() {
  iovec buffers[Connection::maxWriteBuffers];
  std::size_t next = 0;
  while (next < running_.size()) {
    if (!batch_->usable()) {
      for (; next < running_.size(); ++next) running_[next]->flush();
      return;
    }
    sending_.clear();
    for (; next < running_.size() && batch_->size() < net::SendBatch::capacity; ++next) {
      Connection& connection = *running_[next];
      int count = connection.nextWrite(buffers);
      if (count == 0) continue;
      net::Transport& transport = connection.stream_->transport();
      std::span<const iovec> bytes = transport.prepareSend(buffers, count);
      if (bytes.empty()) {
        if (connection.afterWrite(transport.write(buffers, count))) connection.flush();
        continue;
      }
      batch_->add(transport.sendDescriptor(), bytes.data(), static_cast<int>(bytes.size()));
      sending_.push_back(&connection);
    }
    if (sending_.empty()) continue;
    auto results = batch_->run();
    // A long turn (thousands of sends under heavy fan-out) outlasts the busy span: a writer
    // woken again before the turn ends must already count as busy.
    Clock::rep sent = timing_.now().time_since_epoch().count();
    for (std::size_t i = 0; i < sending_.size(); ++i) {
      Connection& connection = *sending_[i];
      connection.lastWriteEnd_.store(sent, std::memory_order_relaxed);
      if (!connection.afterWrite(connection.stream_->transport().finishSend(results[i]))) continue;
      // Frames that other loops queued while this window was being sent wait for the next
      // window, where they go out in its batch instead of in a send of their own. What a
      // write left (a partial write, more than one send's worth) goes out directly.
      bool deferred = false;
      int count = connection.nextWrite(buffers, &deferred);
      if (deferred) {
        // Its own loop's queue: a carried loop's connection may be back on its own thread
        // by the next window.
        connection.writers_.schedule(connection.shared_from_this(), true);
      } else if (count > 0 && connection.afterWrite(connection.stream_->transport().write(buffers, count))) {
        connection.flush();
      }
    }
  }
}

void WriterQueue::shutdown() {
  pending_.clear();
  running_.clear();
}

}  // namespace quorvel::ws
