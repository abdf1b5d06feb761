/*
 * Writes client-side WebSocket frames into a growing string and reads server frames back out of a
 * receive buffer. Both directions handle the three length forms: 7 bits in the second byte, or a
 * marker there followed by 2 or 8 big-endian bytes. Parsing keeps no state between calls, and an
 * incomplete result leaves the output frame untouched, so the caller can try again once more bytes
 * have arrived.
 */
#include "frame.h"

namespace quorvel::bench {

void appendClientFrame(std::string& out, uint8_t opcode, std::string_view payload, uint32_t maskKey) {
  out.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  // A 5-byte payload gives the length byte 0x85; 200 bytes give 0xFE 0x00 0xC8.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  char key[4] = {static_cast<char>(maskKey >> 24), static_cast<char>(maskKey >> 16),
                 static_cast<char>(maskKey >> 8), static_cast<char>(maskKey)};
  out.append(key, 4);
  std::size_t start = out.size();
  out.append(payload);
  // Indexes from start because out may already hold earlier frames, which must not be masked
  // again.
  for (std::size_t i = 0; i < n; ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i & 3]);
}

ParseStatus parseServerFrame(std::string_view data, ServerFrame& frame) {
  if (data.size() < 2) return ParseStatus::incomplete;
  auto b0 = static_cast<uint8_t>(data[0]);
  auto b1 = static_cast<uint8_t>(data[1]);
  if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) return ParseStatus::bad;
  uint64_t length = b1 & 0x7f;
  std::size_t header = 2;
  if (length == 126) {
    if (data.size() < 4) return ParseStatus::incomplete;
    length = (uint64_t{static_cast<uint8_t>(data[2])} << 8) | static_cast<uint8_t>(data[3]);
    header = 4;
  } else if (length == 127) {
    if (data.size() < 10) return ParseStatus::incomplete;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(data[2 + i]);
    // Bounding the length here keeps header + length from overflowing 64 bits further down.
    if (length >> 62) return ParseStatus::bad;
    header = 10;
  }
  // The subtraction can't wrap: each length form has already checked that its header bytes are
  // present.
  if (data.size() - header < length) return ParseStatus::incomplete;
  frame.opcode = b0 & 0x0f;
  frame.fin = (b0 & 0x80) != 0;
  frame.payload = data.substr(header, static_cast<std::size_t>(length));
  frame.consumed = header + static_cast<std::size_t>(length);
  return ParseStatus::ok;
}

}  // namespace quorvel::bench
