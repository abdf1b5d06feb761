#pragma once
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "common/spin_lock.h"
#include "ws/timing.h"

namespace quorvel::net {
class SendBatch;
}

namespace quorvel::ws {

class Connection;

// The connections of one event loop whose writers have frames to send. Writers woken within
// one coalescing window run together when it ends, from one timer for all of them: each
// sends everything that accumulated in one gathered write, instead of one write per frame
// and one task per writer, and the gathered writes of plain connections are submitted
// together (net::SendBatch) where the kernel allows.
//
// Woken writers wait Timing::coalesceWindow. Frames of the messages that arrive within the
// window leave in one gathered write per connection: on loopback a write costs about the
// same for one small frame as for ten, so this cuts the server's CPU per delivered message
// by a quarter at chat rates, for well under a millisecond of added latency.
//
// The queue also holds the Timing of its loop's connections. The server's loops get the
// defaults (use_service); a test that wants other durations makes the service itself first:
// boost::asio::make_service<WriterQueue>(loop, timing).
class WriterQueue final : public boost::asio::execution_context::service {
 public:
  using key_type = WriterQueue;
  static inline boost::asio::execution_context::id id;

  explicit WriterQueue(boost::asio::execution_context& context, Timing timing = {});
  ~WriterQueue() override;

  // Any thread. Runs `connection`'s writer soon on this queue's loop.
  void schedule(std::shared_ptr<Connection> connection);

  const Timing& timing() const { return timing_; }

 private:
  void shutdown() override;
  void startWindow();
  void drain();
  // The window's writes of plain connections go out together, one system call per batch.
  void drainBatched();

  boost::asio::io_context& loop_;
  const Timing timing_;
  SpinLock mu_;
  std::vector<std::shared_ptr<Connection>> pending_;
  std::vector<std::shared_ptr<Connection>> running_;
  bool posted_ = false;  // a window is open or being opened
  boost::asio::steady_timer window_;
  // Made on the loop's thread at its first window: the thread that submits must own it.
  std::unique_ptr<net::SendBatch> batch_;
  bool batchTried_ = false;
  std::vector<Connection*> sending_;  // whose writes are in the batch, in its order
};

}  // namespace quorvel::ws
