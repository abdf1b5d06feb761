#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/address.h"
#include "common/limits.h"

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
  // `count` messages another server published on `channel` never arrived here.
  virtual void onLost(const std::string& channel, std::uint64_t count) = 0;
  // Whether some shard of Redis is reachable changed (what /readyz follows).
  virtual void onReachable(bool anyShard) = 0;
  // Shard `shard` stayed unreachable for the outage limit: the members of its channels'
  // rooms are closed; returns how many.
  virtual std::size_t onOutageLimit(std::size_t shard) = 0;
};

// Timings of the link; tests shorten them.
struct LinkTiming {
  std::chrono::milliseconds firstRetry{100};
  std::chrono::milliseconds longestRetry{5000};
  std::chrono::milliseconds outageLimit{10000};
  std::chrono::milliseconds keepaliveEvery = limits::redisKeepaliveEvery;
  std::chrono::milliseconds answerTimeout = limits::redisAnswerTimeout;
};

// This server's connections to Redis, on one event loop of the server, as a thin driver of
// the channel table (broker/channel_table.h), which decides what is subscribed, published,
// held and delivered. The first connection asks whether the node is part of a cluster
// (INFO cluster); if so, every master is a shard (CLUSTER SLOTS, asked again periodically,
// after MOVED, an unasked sunsubscribe or a lost connection) and channels live on their
// slot's master with sharded pub/sub (SSUBSCRIBE, SPUBLISH); a node that serves no slots any
// more is left. Per shard two connections that fail and come back on their own: one
// publishes (pipelined), one subscribes and is read continuously. Each is pinged while idle;
// no answer within the answer timeout counts as lost, as a reset does. A lost connection is
// opened again with growing, jittered delays.
// want/unwant/publish may be called from any thread; they never block.
class RedisLink {
 public:
  // `seeds`: one Redis, or nodes of a Redis Cluster (tried in turn until one answers).
  RedisLink(boost::asio::io_context& loop, std::vector<Address> seeds, LinkTiming timing);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Set before start().
  void setHandler(LinkHandler* handler);
  void start();

  // Each want() is matched by one unwant() later. `confirmed` runs on the link's loop once
  // the channel's subscription holds (at once if it does already), unless the channel is
  // unwanted before.
  void want(std::string channel, std::function<void()> confirmed = {});
  void unwant(std::string channel);
  // A fresh sequence for publish(), for callers that record it before publishing.
  std::uint64_t nextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Queues a publication of `frame` on `channel`; reported later by exactly one onEcho or
  // onDropped with `sequence`.
  void publish(std::uint64_t sequence, const std::string& channel, std::string_view frame);

  // Thread-safe: whether the shard of `channel` is reachable now, and its number.
  bool reachable(const std::string& channel) const;
  std::size_t shardOf(const std::string& channel) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace quorvel::broker
