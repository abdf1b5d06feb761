#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/address.h"
#include "common/result.h"

// The client side of the WebSocket opening handshake without I/O: the request, and the
// reading of the server's reply.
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

// The bytes of "GET /ws?..." with `key` as Sec-WebSocket-Key. Pure.
std::string upgradeRequest(const JoinRequest& join, std::string_view key);

// A reply head once complete.
struct ReplyHead {
  int status = 0;
  std::string reasonPhrase;
  std::string accept;                         // Sec-WebSocket-Accept ("" when absent)
  std::optional<std::size_t> contentLength;   // Content-Length, when given
  std::size_t headLength = 0;                 // bytes up to and including the empty line
};

// Reads the reply head at the start of `bytes`: nothing while the head is incomplete,
// the head once it is, or a failure when it is no HTTP reply. Pure.
Result<std::optional<ReplyHead>> parseReplyHead(std::string_view bytes);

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
