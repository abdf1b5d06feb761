#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::broker {

// Which server published a message, and which of its publications it is: a server knows its
// own messages when they come back from its subscription.
struct Origin {
  std::array<unsigned char, 16> server{};
  std::uint64_t sequence = 0;
  bool operator==(const Origin&) const = default;
};

// What goes on a channel: the origin, then the body (the frame exactly as members receive it).
inline constexpr std::size_t envelopeHeaderBytes = 16 + 8;

std::string envelopeHeader(const Origin& origin);
struct Opened {
  Origin origin;
  std::size_t bodyOffset = 0;
};
// Nothing when `message` is too short to be one of ours.
std::optional<Opened> openEnvelope(std::string_view message);

// A random server id, fresh for each process.
std::array<unsigned char, 16> randomServerId();

}  // namespace quorvel::broker
