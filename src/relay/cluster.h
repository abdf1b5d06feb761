#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "broker/redis_link.h"
#include "relay/room.h"

namespace quorvel::relay {

// A room's channel: the prefix, ':' and the room with every ':' and '%' escaped (%3A, %25),
// so that the last ':' always ends the prefix and no two (prefix, room) pairs share a channel.
std::string channelName(const std::string& prefix, const std::string& room);
// The room of a channel of `prefix`, if it is one.
std::optional<std::string> roomName(const std::string& prefix, const std::string& channel);
// Whether `frame` is exactly one relayed frame: unmasked, final, text, its length as declared.
bool isRelayedFrame(std::string_view frame);

// Rooms shared with the other servers of a deployment through Redis, one channel per room
// (channelName()). A message is handed to this server's members only when it comes back
// from the subscription, so every server delivers a room's messages in Redis's order; the
// sender's own copy is recognised by its origin and skips the sender, and the sender waits
// until its members have written it, exactly as on a single server.
class Cluster final : public broker::LinkHandler, public RoomWatcher {
 public:
  // `reachableChanged` hears whether any shard of Redis can be reached (the readiness).
  Cluster(Registry& rooms, broker::RedisLink& link, std::string prefix, std::function<void(bool)> reachableChanged);

  // Publishes `frame`, loaded and counting the sender's own release, for `room`. The frame
  // is released once for the sender when it has come back and been handed to the members
  // here, or when it was given up.
  void publish(const std::string& room, std::shared_ptr<Member> sender, Fanout& frame);

  std::string channelOf(const std::string& room) const { return channelName(prefix_, room); }
  bool anyReachable() const { return anyReachable_.load(std::memory_order_relaxed); }
  // Whether the room's shard of Redis can be reached now.
  bool reachable(const std::string& room) const { return link_.reachable(channelOf(room)); }
  // For a member about to enter `room`: keeps the room's channel subscribed until
  // releaseSubscription(room), and runs `ready` (on the link's loop, any thread may be
  // waiting) once the subscription is confirmed, so that the member misses nothing published
  // after its upgrade reply.
  void holdSubscription(const std::string& room, std::function<void()> ready) {
    link_.want(channelOf(room), std::move(ready));
  }
  void releaseSubscription(const std::string& room) { link_.unwant(channelOf(room)); }

  // RoomWatcher: the subscription follows the room's local membership.
  void occupied(const std::string& room) override { link_.want(channelOf(room)); }
  void vacated(const std::string& room) override { link_.unwant(channelOf(room)); }

  // LinkHandler, on the link's loop.
  void onMessage(const std::string& channel, std::string message, std::size_t bodyOffset) override;
  void onEcho(std::uint64_t sequence) override;
  void onDropped(std::uint64_t sequence) override;
  void onLost(const std::string& channel, std::uint64_t count) override;
  void onReachable(bool anyShard) override;
  std::size_t onOutageLimit(std::size_t shard) override;

 private:
  struct Waiting {
    std::string room;
    std::shared_ptr<Member> sender;
    Fanout* frame = nullptr;
  };
  std::optional<std::string> roomOf(const std::string& channel) const;
  // Takes the publication `sequence` out of waiting_, if it is still there.
  std::optional<Waiting> takeWaiting(std::uint64_t sequence);

  Registry& rooms_;
  broker::RedisLink& link_;
  const std::string prefix_;
  const std::function<void(bool)> reachableChanged_;
  std::atomic<bool> anyReachable_{false};
  std::mutex waitingMu_;
  std::unordered_map<std::uint64_t, Waiting> waiting_;
};

}  // namespace quorvel::relay
