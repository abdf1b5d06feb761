/*
 * Turns a join request into the bytes of the WebSocket upgrade, and the server's refusal or close
 * into text for the person. On the way out, joinTarget() builds the path and query, escaping the
 * room and alias through percentEncode(), and the wire layer makes the request from it. On the way
 * back, refusalText() words an answer that came instead of the upgrade, while closeText() words
 * the end of a connection and falls back on closeCodeText(). The functions share no state.
 */
#include "client/upgrade_request.h"

#include <cstdint>

#include "client/screen_text.h"
#include "wire/handshake.h"

namespace quorvel::client {
namespace {

// Returns a view into the caller's text. A carriage return is dropped only at the end, where
// cutting a CRLF line at its line feed leaves one.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would give a negative index into `hex`. As unsigned,
    // 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    }
  }
  return out;
}

std::string joinTarget(const JoinRequest& join) {
  std::string target = "/ws?";
  // The room brings its own "&", so the alias can follow with or without it: room "a b" and alias
  // "x" give "/ws?room=a%20b&alias=x".
  if (!join.room.empty()) target += "room=" + percentEncode(join.room) + "&";
  target += "alias=" + percentEncode(join.alias);
  if (join.pipe) target += "&mode=pipe";
  return target;
}

std::string upgradeRequest(const JoinRequest& join, std::string_view key) {
  return wire::upgradeRequest(joinTarget(join), join.server.text(), key);
}

std::string refusalText(int status, std::string_view reasonPhrase, std::string_view body) {
  // Without a line feed, find() returns npos and substr() takes the whole body.
  std::string_view said = trimmed(body.substr(0, body.find('\n')));
  std::string text = "the server refused the connection (" + std::to_string(status);
  if (!reasonPhrase.empty()) text += " " + shortText(reasonPhrase);
  text += ")";
  switch (status) {
    case 429:
      if (said.empty()) said = "too many connections from your address";
      break;
    case 403:
      if (said.empty()) said = "forbidden";
      break;
    case 400:
      // A body that only repeats the status name explains nothing, so it is replaced like an empty
      // one.
      if (said.empty() || said == "Bad Request") said = "it did not accept the WebSocket handshake";
      break;
    default:
      break;
  }
  if (!said.empty()) text += ": " + shortText(said);
  return text;
}

std::string closeText(std::optional<std::uint16_t> code) {
  // No code at all differs from code 0, which gets its own words in closeCodeText().
  if (!code) return "the server closed the connection";
  switch (*code) {
    case 1001: return "the server went away (1001: it is shutting down)";
    case 1012: return "the server is restarting (1012)";
    default: return "the server closed the connection (" + closeCodeText(*code) + ")";
  }
}

std::string closeCodeText(std::uint16_t code) {
  const std::string number = std::to_string(code);
  switch (code) {
    case 0: return "no status code";
    case 1000: return number + " normal closure";
    case 1001: return number + " going away (the server is shutting down)";
    case 1002: return number + " protocol error";
    case 1003: return number + " unsupported data";
    case 1007: return number + " invalid message data";
    case 1008: return number + " policy violation";
    case 1009: return number + " message too large";
    case 1010: return number + " missing extension";
    case 1011: return number + " internal server error";
    case 1012: return number + " service restart";
    case 1013: return number + " try again later";
    default: return number;
  }
}

}  // namespace quorvel::client
