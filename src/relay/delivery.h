#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "relay/room.h"

namespace quorvel::relay {

// One relayed message: its frame, built once, and the countdown of the members still
// writing it. Its sender awaits the end of the countdown before reading on, which keeps the
// frame alive for every writer and paces the sender by its slowest reader.
class Delivery final : public Fanout {
 public:
  // The frame is `length` bytes of `storage` from `offset` on.
  Delivery(std::string storage, std::size_t offset, std::size_t length) : Fanout({}), storage_(std::move(storage)) {
    setBytes(std::string_view(storage_).substr(offset, length));
  }

  void addRecipients(std::size_t count) override { pending_.fetch_add(count, std::memory_order_relaxed); }

  // Any thread. The last release resumes the waiting sender on its own executor.
  void release() noexcept override {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      boost::asio::post(executor_, [waiter = std::move(waiter_)] { waiter->resume(); });
  }

  // Completes once every recipient has released the frame.
  template <class Token>
  auto asyncWaitDelivered(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          executor_ = boost::asio::get_associated_executor(handler);
          waiter_ = std::make_unique<Waiter<decltype(handler)>>(std::move(handler));
          release();  // the sender's own count, held until the waiter was stored
        },
        token);
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    Handler handler;
  };

  std::string storage_;
  std::atomic<std::size_t> pending_{1};
  std::unique_ptr<WaiterBase> waiter_;
  boost::asio::any_io_executor executor_;
};

}  // namespace quorvel::relay
