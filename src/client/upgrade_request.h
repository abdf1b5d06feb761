#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/address.h"
#include "common/result.h"

// What the client asks the server for, and the words for how the server answered.
namespace quorvel::client {

// What the client asks the server for.
struct JoinRequest {
  Address server;
  std::string room;   // empty: not sent, so the server's default room
  std::string alias;  // sent even when empty
  bool pipe = false;  // mode=pipe
};

// Percent-encodes everything but unreserved characters (RFC 3986). Pure.
std::string percentEncode(std::string_view text);

// The request target asking for the room, the alias and the mode: "/ws?room=...". Pure.
std::string joinTarget(const JoinRequest& join);

// The bytes of "GET /ws?..." with `key` as Sec-WebSocket-Key (see wire/handshake.h). Pure.
std::string upgradeRequest(const JoinRequest& join, std::string_view key);

// The one-line text for a refused upgrade: the server's own text (its body's first line)
// when it gave one, else the status; 403, 429 and 400 explained. What the server wrote
// is neutralised and cut short (see screen_text.h). Pure.
std::string refusalText(int status, std::string_view reasonPhrase, std::string_view body);

// The meaning of a close status code, e.g. "1009 message too large". Pure.
std::string closeCodeText(std::uint16_t code);

// What the person is told when the server ended the connection: with the code of its
// close frame, or nothing when it closed without one ("the server closed the
// connection"); 1001 is "the server went away", 1012 "the server is restarting". Pure.
std::string closeText(std::optional<std::uint16_t> code);

}  // namespace quorvel::client
