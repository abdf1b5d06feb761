#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::bench {

// What a load-generator message carries, in printable hex so that every peer (some
// check UTF-8) relays it untouched: 6 digits sender id, 6 digits sequence number,
// 12 digits send time (monotonic ns), then '.' up to the message size.
struct Body {
  uint32_t sender = 0;
  uint32_t seq = 0;
  int64_t sentNs = 0;
};

inline constexpr std::size_t bodyHeaderSize = 24;

// Writes a body of exactly `size` bytes (size >= bodyHeaderSize) into out.
void encodeBody(char* out, std::size_t size, const Body& body);
// nullopt when the text is shorter than the header or holds a non-hex digit there.
std::optional<Body> decodeBody(std::string_view text);

}  // namespace quorvel::bench
