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

// A relayed member message, "c<sender id>: <body>", as a receiver reads it.
struct Delivery {
  Body body;
  bool prefixMatches = true;  // the alias before ": " names body.sender
};
// nullopt when the text is not "c", 1 to 9 digits, ": " and a body of exactly `bodySize` bytes.
std::optional<Delivery> readDelivery(std::string_view payload, std::size_t bodySize);

// The order of one sender's messages at one receiver. `next` is the sequence number expected
// from that sender: a later one is a gap, an earlier one late or a duplicate (overtaken by a
// later message, or sent twice), counted so that a reordering doesn't also read as a loss.
struct OrderFaults {
  uint64_t gaps = 0;
  uint64_t lateOrDuplicate = 0;
  void observe(uint32_t& next, uint32_t seq) {
    if (seq < next) {
      ++lateOrDuplicate;
      return;
    }
    if (seq > next) ++gaps;
    next = seq + 1;
  }
};

}  // namespace quorvel::bench
