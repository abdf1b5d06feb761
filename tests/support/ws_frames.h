#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::test {

// WebSocket opcodes (RFC 6455, 5.2).
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;

// The sample key of RFC 6455 and its accept value.
inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Header bits of a hand-made frame; the defaults make an ordinary client frame.
struct FrameBits {
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, 0..7 (4 = RSV1, 2 = RSV2, 1 = RSV3)
  bool masked = true;
};

// A complete frame as a client would send it (masked with a fixed key unless
// bits.masked is false), with the shortest length encoding.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, FrameBits bits = {});

// The payload of a close frame: the code in network order, then the reason.
std::string closePayload(std::uint16_t code, std::string_view reason = {});

// A close frame's payload taken apart; code is absent for a payload shorter than 2 bytes.
struct CloseInfo {
  std::optional<std::uint16_t> code;
  std::string reason;
};
CloseInfo parseClose(std::string_view payload);

// A WebSocket handshake request; an absent header field is left out.
struct HandshakeRequest {
  std::string method = "GET";
  std::string target = "/ws";
  std::string version = "HTTP/1.1";
  std::optional<std::string> connection = "Upgrade";
  std::optional<std::string> upgrade = "websocket";
  std::optional<std::string> wsVersion = "13";
  std::optional<std::string> key = std::string(kSampleKey);
  std::optional<std::string> origin;
  std::string extraHeaders;  // complete header lines, each ended by CR LF
};
std::string renderRequest(const HandshakeRequest& request);

// Sec-WebSocket-Accept for a key: Base64 of SHA-1(key + the RFC's GUID).
std::string acceptFor(std::string_view key);

// Standard padded Base64.
std::string base64(std::string_view bytes);

}  // namespace quorvel::test
