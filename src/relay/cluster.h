#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "broker/link.h"
#include "relay/room.h"

namespace quorvel::relay {

// Rooms shared with the other servers of a deployment through Redis, one channel per room
// (prefix ":" room name). A message is handed to this server's members only when it comes back
// from the subscription, so every server delivers a room's messages in Redis's order; the
// sender's own copy is recognised by its origin and skips the sender, and the sender waits
// until its members have written it, exactly as on a single server.
class Cluster final : public broker::LinkHandler, public RoomWatcher {
 public:
  Cluster(Registry& rooms, broker::Link& link, std::string prefix);

  // Publishes `frame`, loaded and counting the sender's own release, for `room`. The frame
  // is released once for the sender when it has come back and been handed to the members
  // here, or when it was given up.
  void publish(const std::string& room, std::shared_ptr<Member> sender, Fanout& frame);

  std::string channelOf(const std::string& room) const { return prefix_ + room; }

  // RoomWatcher: the subscription follows the room's local membership.
  void occupied(const std::string& room) override { link_.want(channelOf(room)); }
  void vacated(const std::string& room) override { link_.unwant(channelOf(room)); }

  // LinkHandler, on the link's loop.
  void onMessage(const std::string& channel, std::string message, std::size_t bodyOffset) override;
  void onEcho(std::uint64_t sequence) override;
  void onDropped(std::uint64_t sequence) override;
  void onOutageLimit() override;

 private:
  struct Waiting {
    std::string room;
    std::shared_ptr<Member> sender;
    Fanout* frame = nullptr;
  };
  std::shared_ptr<Room> roomOf(const std::string& channel) const;
  // Takes the publication `sequence` out of waiting_, if it is still there.
  std::optional<Waiting> takeWaiting(std::uint64_t sequence);

  Registry& rooms_;
  broker::Link& link_;
  const std::string prefix_;  // with its ':'
  std::mutex waitingMu_;
  std::unordered_map<std::uint64_t, Waiting> waiting_;
};

}  // namespace quorvel::relay
