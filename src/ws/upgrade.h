#pragma once
#include <string>
#include <string_view>
#include <variant>

#include "common/request_head.h"

// The server side of the WebSocket opening handshake (RFC 6455 section 4.2) without
// I/O: the checks on the request and the bytes of the 101 reply.
namespace quorvel::ws {

// Why a handshake request is refused.
struct HandshakeRefusal {
  int status;                     // 400, 405 or 403
  std::string_view reasonPhrase;  // "Bad Request", "Method Not Allowed", "Forbidden"
  std::string logText;            // the text to log, e.g. "websocket: the client is not using ..."
};

// Checks `request` in this order, the first failure deciding: the "Connection" header
// holds the token "upgrade" (400), the "Upgrade" header holds "websocket" (400), the
// method is GET (405), "Sec-Websocket-Version" holds "13" (400), no non-empty first
// "Origin" value (403), and the first "Sec-Websocket-Key" value is padded standard
// Base64 of exactly 16 bytes (400). Tokens are matched ASCII case-insensitively over
// the comma-separated lists of all values of the header, spaces and tabs around them
// ignored. Returns the Sec-WebSocket-Accept value on success, or the refusal.
std::variant<std::string, HandshakeRefusal> checkHandshake(const RequestHead& request);

// The Sec-WebSocket-Accept value for `key`: Base64 of the SHA-1 digest of the key
// followed by the RFC 6455 GUID. Cannot fail.
std::string acceptValue(std::string_view key);

// The exact bytes of the 101 reply carrying `acceptValue`; no other header is sent.
std::string switchingProtocolsReply(std::string_view acceptValue);

}  // namespace quorvel::ws
