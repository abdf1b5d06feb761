#include "ws/writer_queue.h"

#include <boost/asio/post.hpp>

#include <mutex>

#include "ws/connection.h"

namespace quorvel::ws {

WriterQueue::WriterQueue(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      loop_(static_cast<boost::asio::io_context&>(context)),
      window_(loop_) {}

void WriterQueue::schedule(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(connection));
    if (posted_) return;
    posted_ = true;
  }
  auto loop = loop_.get_executor();
  if (loop.running_in_this_thread()) {
    startWindow();
  } else {
    boost::asio::post(loop, [this] { startWindow(); });
  }
}

void WriterQueue::startWindow() {
  window_.expires_after(coalesceWindow);
  window_.async_wait([this](const boost::system::error_code&) { drain(); });
}

void WriterQueue::drain() {
  {
    std::lock_guard lock(mu_);
    running_.swap(pending_);
    posted_ = false;
  }
  for (auto& connection : running_) connection->flush();
  running_.clear();
}

void WriterQueue::shutdown() {
  pending_.clear();
  running_.clear();
}

}  // namespace quorvel::ws
