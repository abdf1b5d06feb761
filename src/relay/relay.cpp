#include <cassert>

#include "relay/relay.h"

namespace quorvel::relay {

Relay::Closing Relay::closeMembers(std::uint16_t code, std::string_view reason) {
  // Collected under the registry's locks, closed outside them: a close only posts to the
  // member's loop, but no lock is needed for that.
  Registry::Snapshot everyone = rooms.snapshot();
  for (const auto& member : everyone.members) member->closeWith(code, reason);
  return Closing{everyone.members.size(), everyone.rooms};
}

void Relay::closeNewcomers(std::uint16_t code, std::string_view reason) {
  assert(!newcomersClosed_.load() && "closeNewcomers called twice");
  newcomerClose_ = NewcomerClose{code, std::string(reason)};
  newcomersClosed_.store(true, std::memory_order_release);
}

}  // namespace quorvel::relay
