#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::broker {

using ServerId = std::array<unsigned char, 16>;

// Which server published a message, which of its publications it is (a server knows its own
// messages when they come back from its subscription), and where it stands in that server's
// run of messages on the channel: a run (`incarnation`, increasing within a server's life)
// starts when the server starts using the channel, and numbers its messages 1, 2, 3... so
// that a receiver can tell a repeat from a gap.
// Publication 0 is a greeting (no body): a server that has just subscribed to the channel
// tells the others it is there, and where its run stands.
struct Origin {
  ServerId server{};
  std::uint64_t publication = 0;
  std::uint64_t incarnation = 0;
  std::uint64_t sequence = 0;
  bool operator==(const Origin&) const = default;
};

// What goes on a channel: the origin, then the body (the frame exactly as members receive it).
inline constexpr std::size_t envelopeHeaderBytes = 16 + 3 * 8;

std::string envelopeHeader(const Origin& origin);
struct Opened {
  Origin origin;
  std::size_t bodyOffset = 0;
};
// Nothing when `message` is too short to be one of ours.
std::optional<Opened> openEnvelope(std::string_view message);

// A random server id, fresh for each process.
ServerId randomServerId();

}  // namespace quorvel::broker
