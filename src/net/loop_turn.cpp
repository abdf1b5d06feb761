#include "net/loop_turn.h"

#include <boost/asio/io_context.hpp>

namespace quorvel::net {

LoopTurn::LoopTurn(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context), loop_(static_cast<boost::asio::io_context&>(context)) {}

LoopTurn& LoopTurn::of(boost::asio::io_context& loop) { return boost::asio::use_service<LoopTurn>(loop); }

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

void LoopTurn::carriedBy(LoopTurn* carrier) { carrier_.store(carrier, std::memory_order_release); }

void LoopTurn::shutdown() { deferred_.clear(); }

}  // namespace quorvel::net
