#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/admission.h"
#include "relay/rate.h"
#include "relay/room.h"

namespace quorvel::relay {

class Cluster;

// What every /ws request shares: the rooms, the address counts, the settings and the time
// the sessions' rate limits go by.
struct Relay {
  explicit Relay(std::int64_t maxPerIP, bool noPipes) : limiter(maxPerIP), noPipes(noPipes) {}
  Registry rooms;
  AddressLimiter limiter;
  const bool noPipes;
  RateClock clock;
  // With --redis: the rooms are shared with other servers through it; set before serving.
  Cluster* cluster = nullptr;

  // What closeMembers() reached.
  struct Closing {
    std::size_t members = 0;
    std::size_t rooms = 0;  // rooms that had members
  };
  // Starts the closing handshake of every current member with `code` and `reason` (at most
  // 123 bytes); each close runs on the member's own event loop. Thread-safe; costs the
  // relay path nothing.
  Closing closeMembers(std::uint16_t code, std::string_view reason);
  // From now on, every member that enters a room is closed the same way at once; for a
  // process that is going away, so that nobody who enters during closeMembers() is missed.
  // Call once, before closeMembers().
  void closeNewcomers(std::uint16_t code, std::string_view reason);
  // The close for members entering now, if closeNewcomers() was called.
  struct NewcomerClose {
    std::uint16_t code = 0;
    std::string reason;
  };
  const NewcomerClose* newcomerClose() const {
    return newcomersClosed_.load(std::memory_order_acquire) ? &newcomerClose_ : nullptr;
  }

 private:
  NewcomerClose newcomerClose_;  // written once, before newcomersClosed_ is set
  std::atomic<bool> newcomersClosed_{false};
};

}  // namespace quorvel::relay
