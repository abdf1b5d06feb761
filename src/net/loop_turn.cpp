#include "net/loop_turn.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>

namespace quorvel::net {

LoopTurn::LoopTurn(boost::asio::execution_context& context, Timing timing, BatchFactory makeBatch)
    : boost::asio::execution_context::service(context),
      loop_(static_cast<boost::asio::io_context&>(context)),
      timing_(timing),
      window_(loop_),
      makeBatch_(makeBatch) {}

LoopTurn::~LoopTurn() = default;

LoopTurn& LoopTurn::of(boost::asio::io_context& loop) { return boost::asio::use_service<LoopTurn>(loop); }

// Readings.

bool LoopTurn::deferToEndOfReading(AfterReadyEvents& work) {
  LoopTurn& turn = effective();
  if (!turn.inReading_) return false;
  turn.deferred_.push_back(&work);
  return true;
}

bool LoopTurn::beginReading() {
  LoopTurn& turn = effective();
  if (turn.inReading_) return false;
  turn.inReading_ = true;
  return true;
}

void LoopTurn::endReading() {
  LoopTurn& turn = effective();
  // Work may defer more work (a writers' turn that completes a delivery): it joins the list.
  // Events of the same poll still queued (another socket's bytes, say) could not wait for
  // the work without a stall should none of them be a reading: then the work is posted.
  for (std::size_t i = 0; i < turn.deferred_.size(); ++i) turn.deferred_[i]->afterReadyEvents(nothingReadyOn(loop_));
  turn.deferred_.clear();
  turn.inReading_ = false;
}

// Writers.

void LoopTurn::schedule(std::shared_ptr<TurnWriter> writer) { schedule(std::move(writer), false); }

void LoopTurn::schedule(std::shared_ptr<TurnWriter> writer, bool hadMoreDuringItsTurn) {
  if (LoopTurn* carrier = carrier_.load(std::memory_order_acquire))
    return carrier->schedule(std::move(writer), hadMoreDuringItsTurn);
  Timing::Clock::rep lastWriteEnd = writer->lastWriteEnd();
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(writer));
    if (posted_) return;
    posted_ = true;
  }
  bool busy = hadMoreDuringItsTurn ||
              timing_.now() - Timing::Clock::time_point(Timing::Clock::duration(lastWriteEnd)) < timing_.busyWriterSpan;
  auto loop = loop_.get_executor();
  if (!busy) {
    if (loop.running_in_this_thread() && deferToEndOfReading(*this)) return;
    boost::asio::post(loop, [this] { runWriters(); });
  } else if (loop.running_in_this_thread()) {
    startWindow();
  } else {
    boost::asio::post(loop, [this] { startWindow(); });
  }
}

void LoopTurn::afterReadyEvents(bool lastReady) {
  // The reading may have been a carried loop's, with this loop's own readings still queued.
  if (lastReady && (joiners_ == 0 || nothingReadyOn(loop_))) runWriters();
  else boost::asio::post(loop_, [this] { runWriters(); });
}

void LoopTurn::startWindow() {
  window_.expires_after(timing_.coalesceWindow);
  window_.async_wait([this](const boost::system::error_code&) { runWriters(); });
}

void LoopTurn::runWritersNow() {
  {
    std::lock_guard lock(mu_);
    if (!posted_) return;
  }
  // The window's timer still fires, and finds nothing to run.
  runWriters();
}

void LoopTurn::runWriters() {
  {
    std::lock_guard lock(mu_);
    running_.swap(pending_);
    posted_ = false;
  }
  if (running_.empty()) return;
  // A writer scheduled from another thread (a sender's loop with a thread of its own) may
  // have joined this turn just as its loop went back to a thread of its own: that thread
  // runs it now.
  std::erase_if(running_, [this](std::shared_ptr<TurnWriter>& writer) {
    LoopTurn& own = writer->ownTurn();
    if (&own == this || own.carrier_.load(std::memory_order_acquire) == this) return false;
    own.schedule(std::move(writer));
    return true;
  });
  // A ring serves the thread that made it only; a loop that changed threads gets a new one.
  if (batch_ && !batch_->madeOnThisThread()) batch_.reset();
  if (!batch_ && !batchNever_) tryBatch();
  if (batch_ && running_.size() > 1) {
    runWritersBatched();
  } else {
    for (auto& writer : running_) writer->flush();
  }
  Timing::Clock::rep now = timing_.now().time_since_epoch().count();
  for (auto& writer : running_) writer->stampWriteEnd(now);
  running_.clear();
}

void LoopTurn::tryBatch() {
  auto now = timing_.now();
  if (now < nextBatchAttempt_) return;
  BatchCreation made = makeBatch_();
  if (made.batch) {
    batch_ = std::move(made.batch);
  } else if (!made.worthRetrying) {
    batchNever_ = true;
  } else {
    nextBatchAttempt_ = now + batchRetryPause_;
    batchRetryPause_ = std::min<Timing::Clock::duration>(2 * batchRetryPause_, limits::batchRetryLongest);
  }
}

void LoopTurn::runWritersBatched() {
  iovec buffers[TurnWriter::maxWriteBuffers];
  std::size_t next = 0;
  while (next < running_.size()) {
    if (!batch_->usable()) {
      for (; next < running_.size(); ++next) running_[next]->flush();
      return;
    }
    sending_.clear();
    for (; next < running_.size() && batch_->size() < SendBatch::capacity; ++next) {
      TurnWriter& writer = *running_[next];
      int count = writer.nextWrite(buffers);
      if (count == 0) continue;
      Transport& transport = writer.transport();
      std::span<const iovec> bytes = transport.prepareSend(buffers, count);
      if (bytes.empty()) {
        if (writer.afterWrite(transport.write(buffers, count))) writer.flush();
        continue;
      }
      batch_->add(transport.sendDescriptor(), bytes.data(), static_cast<int>(bytes.size()));
      sending_.push_back(next);
    }
    if (sending_.empty()) continue;
    auto results = batch_->run();
    // A long turn (thousands of sends under heavy fan-out) outlasts the busy span: a writer
    // woken again before the turn ends must already count as busy.
    Timing::Clock::rep sent = timing_.now().time_since_epoch().count();
    for (std::size_t i = 0; i < sending_.size(); ++i) {
      std::shared_ptr<TurnWriter>& writer = running_[sending_[i]];
      writer->stampWriteEnd(sent);
      if (!writer->afterWrite(writer->transport().finishSend(results[i]))) continue;
      // Frames that other loops queued while this turn was being sent wait for the next
      // turn, where they go out in its batch instead of in a send of their own. What a
      // write left (a partial write, more than one send's worth) goes out directly.
      bool deferred = false;
      int count = writer->nextWrite(buffers, &deferred);
      if (deferred) {
        // Its own loop's turn: a carried loop's writer may be back on its own thread by the
        // next turn.
        writer->ownTurn().schedule(writer, true);
      } else if (count > 0 && writer->afterWrite(writer->transport().write(buffers, count))) {
        writer->flush();
      }
    }
  }
}

// Carrying.

void LoopTurn::carriedBy(LoopTurn* carrier) {
  LoopTurn* previous = carrier_.exchange(carrier, std::memory_order_acq_rel);
  if (previous != nullptr) --previous->joiners_;
  if (carrier == nullptr) return;
  ++carrier->joiners_;
  std::vector<std::shared_ptr<TurnWriter>> moving;
  {
    std::lock_guard lock(mu_);
    moving.swap(pending_);
  }
  for (auto& writer : moving) carrier->schedule(std::move(writer));
}

void LoopTurn::shutdown() {
  deferred_.clear();
  pending_.clear();
  running_.clear();
}

}  // namespace quorvel::net
