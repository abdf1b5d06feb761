#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::bench {

inline constexpr uint8_t opContinuation = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9,
                         opPong = 10;

// Appends one masked client frame with FIN set (RFC 6455 requires client frames to be
// masked; the key is the caller's).
void appendClientFrame(std::string& out, uint8_t opcode, std::string_view payload, uint32_t maskKey);

struct ServerFrame {
  uint8_t opcode = 0;
  bool fin = false;
  std::string_view payload;  // points into the parsed buffer
  std::size_t consumed = 0;  // header plus payload bytes
};

enum class ParseStatus { ok, incomplete, bad };

// Parses the first frame of `data` as a server sends it (unmasked). `bad` for a masked
// frame, a reserved bit or a length above 2^62.
ParseStatus parseServerFrame(std::string_view data, ServerFrame& frame);

}  // namespace quorvel::bench
