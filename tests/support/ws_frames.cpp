/*
 * Builds and takes apart WebSocket bytes by hand, without a protocol library, so a caller can also
 * produce frames and handshakes that break the rules. The functions keep no state and return
 * strings that may hold zero bytes.
 */
#include "support/ws_frames.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace quorvel::test {

std::string clientFrame(std::uint8_t opcode, std::string_view payload, FrameBits bits) {
  static constexpr std::array<unsigned char, 4> kMask = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame;
  // A final text frame with rsv 4 gives 0x80 | 0x40 | 0x01 = 0xC1.
  frame.push_back(static_cast<char>((bits.fin ? 0x80 : 0) | ((bits.rsv & 7) << 4) | (opcode & 0x0f)));
  unsigned char maskBit = bits.masked ? 0x80 : 0;
  std::uint64_t n = payload.size();
  // The 7-bit length holds up to 125; 126 and 127 announce a 2-byte or 8-byte big-endian length. A
  // masked payload of 300 bytes gives 0xFE 0x01 0x2C.
  if (n <= 125) {
    frame.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xffff) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  if (!bits.masked) {
    frame.append(payload);
    return frame;
  }
  frame.append(reinterpret_cast<const char*>(kMask.data()), kMask.size());
  std::size_t start = frame.size();
  frame.append(payload);
  // The mask index counts from the payload's start, not the frame's: "Hi" becomes 0x7F 0x93.
  for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ kMask[i % 4]);
  return frame;
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  return payload;
}

CloseInfo parseClose(std::string_view payload) {
  CloseInfo info;
  if (payload.size() < 2) return info;
  // The unsigned casts prevent sign extension where char is signed: 0x03 0xE8 must give 1000.
  info.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                         static_cast<unsigned char>(payload[1]));
  info.reason = std::string(payload.substr(2));
  return info;
}

std::string renderRequest(const HandshakeRequest& r) {
  std::string text = r.method + " " + r.target + " " + r.version + "\r\nHost: 127.0.0.1\r\n";
  if (r.connection) text += "Connection: " + *r.connection + "\r\n";
  if (r.upgrade) text += "Upgrade: " + *r.upgrade + "\r\n";
  if (r.wsVersion) text += "Sec-WebSocket-Version: " + *r.wsVersion + "\r\n";
  if (r.key) text += "Sec-WebSocket-Key: " + *r.key + "\r\n";
  if (r.origin) text += "Origin: " + *r.origin + "\r\n";
  text += r.extraHeaders;
  // The blank line ends the header block, so extraHeaders must come before it.
  text += "\r\n";
  return text;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 20 input bytes need 28 +
  // 1, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string acceptFor(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The raw 20-byte digest is encoded, not its hex form; the explicit size keeps any zero bytes.
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace quorvel::test
