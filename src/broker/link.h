#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "broker/address.h"
#include "broker/envelope.h"

namespace boost::asio {
class io_context;
}

namespace quorvel::broker {

// What the link reports, always on its event loop, in the order of the subscription.
class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  // Another server's message on `channel`; the frame is message[bodyOffset..].
  virtual void onMessage(const std::string& channel, std::string message, std::size_t bodyOffset) = 0;
  // Our own publication `sequence` came back from the subscription: it is published, and
  // this is its place in the channel's order.
  virtual void onEcho(std::uint64_t sequence) = 0;
  // Publication `sequence` was given up (the outage lasted too long): it went nowhere.
  virtual void onDropped(std::uint64_t sequence) = 0;
  // Redis stayed unreachable for the outage limit.
  virtual void onOutageLimit() = 0;
};

// Timings of the link; tests shorten them.
struct LinkTiming {
  std::chrono::milliseconds firstRetry{100};
  std::chrono::milliseconds longestRetry{5000};
  std::chrono::milliseconds outageLimit{10000};
};

// This server's two connections to Redis, on one event loop of the server: one publishes
// (pipelined), one subscribes and is read continuously. Channels are subscribed while
// wanted or while a publication to them is on its way; a publication is written only once
// its channel's subscription is confirmed, so it always comes back. When Redis is lost,
// publications wait, readiness().brokerReachable turns false, the link reconnects with
// growing, jittered delays, and once back it subscribes again and sends what waited.
// want/unwant/publish may be called from any thread; they never block.
class Link {
 public:
  Link(boost::asio::io_context& loop, Address address, LinkTiming timing);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Set before start().
  void setHandler(LinkHandler* handler);
  void start();

  // Each want() is matched by one unwant() later.
  void want(std::string channel);
  void unwant(std::string channel);
  // A fresh sequence for publish(), for callers that record it before publishing.
  std::uint64_t nextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Queues a publication of `frame` on `channel`; reported later by exactly one onEcho or
  // onDropped with `sequence`.
  void publish(std::uint64_t sequence, std::string channel, std::string_view frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace quorvel::broker
