/*
 * Writes and reads the fixed-layout text of benchmark messages, from which a receiver learns the
 * sender, the sequence number and the send time. encodeBody and decodeBody rely on the same
 * offsets and must change together. readDelivery cuts off the alias in front and passes the rest
 * to decodeBody. Malformed text gives nullopt, not a partly filled result.
 */
#include "payload.h"

#include <cstring>

namespace quorvel::bench {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Fills from the right, pads with zeros and drops digits that don't fit: 300 in 6 digits is
// 00012c.
void putHex(char* out, int digits, uint64_t value) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = hexDigits[value & 0xf];
    value >>= 4;
  }
}

// Takes lowercase digits only, as putHex writes them, and leaves value alone on failure.
bool getHex(const char* in, int digits, uint64_t& value) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    char c = in[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else return false;
    v = (v << 4) | d;
  }
  value = v;
  return true;
}

}  // namespace

void encodeBody(char* out, std::size_t size, const Body& body) {
  putHex(out, 6, body.sender);
  putHex(out + 6, 6, body.seq);
  putHex(out + 12, 12, static_cast<uint64_t>(body.sentNs));
  if (size > bodyHeaderSize) std::memset(out + bodyHeaderSize, '.', size - bodyHeaderSize);
}

std::optional<Body> decodeBody(std::string_view text) {
  if (text.size() < bodyHeaderSize) return std::nullopt;
  uint64_t sender = 0, seq = 0, sent = 0;
  if (!getHex(text.data(), 6, sender) || !getHex(text.data() + 6, 6, seq) ||
      !getHex(text.data() + 12, 12, sent)) {
    return std::nullopt;
  }
  return Body{static_cast<uint32_t>(sender), static_cast<uint32_t>(seq), static_cast<int64_t>(sent)};
}

std::optional<Delivery> readDelivery(std::string_view payload, std::size_t bodySize) {
  const std::size_t colon = payload.find(": ");
  // The colon's index equals the alias length, c included: 3 for c42. At most 10 means nine
  // digits, so alias can't overflow 32 bits.
  if (payload.empty() || payload[0] != 'c' || colon == std::string_view::npos || colon > 10 || colon < 2) {
    return std::nullopt;
  }
  const std::string_view text = payload.substr(colon + 2);
  std::optional<Body> body = decodeBody(text);
  if (!body || text.size() != bodySize) return std::nullopt;
  uint32_t alias = 0;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = payload[i];
    if (c < '0' || c > '9') {
      // No 6-digit sender id can equal this value, so the delivery is returned with prefixMatches
      // false.
      alias = UINT32_MAX;
      break;
    }
    alias = alias * 10 + static_cast<uint32_t>(c - '0');
  }
  return Delivery{*body, alias == body->sender};
}

}  // namespace quorvel::bench
