#include "client/upgrade_request.h"

#include <charconv>
#include <cstdint>

#include "client/screen_text.h"

namespace quorvel::client {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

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

std::string upgradeRequest(const JoinRequest& join, std::string_view key) {
  std::string target = "/ws?";
  if (!join.room.empty()) target += "room=" + percentEncode(join.room) + "&";
  target += "alias=" + percentEncode(join.alias);
  if (join.pipe) target += "&mode=pipe";
  std::string request = "GET " + target + " HTTP/1.1\r\n";
  request += "Host: " + join.server.text() + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  request += "\r\n";
  return request;
}

Result<std::optional<ReplyHead>> parseReplyHead(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= 5 && !bytes.starts_with("HTTP/")) return Error("the server did not answer with HTTP");
    if (bytes.size() > 64 * 1024) return Error("the server's reply head is too long");
    return std::optional<ReplyHead>();
  }
  ReplyHead head;
  head.headLength = end + 4;
  std::string_view lines = bytes.substr(0, end + 2);
  const std::size_t firstEnd = lines.find("\r\n");
  std::string_view statusLine = lines.substr(0, firstEnd);
  lines.remove_prefix(firstEnd + 2);
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
    return Error("the server did not answer with HTTP");
  auto [ptr, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, head.status);
  if (ec != std::errc() || ptr != statusLine.data() + 12) return Error("the server's reply has no valid status");
  head.reasonPhrase = std::string(trimmed(statusLine.substr(12)));
  while (!lines.empty()) {
    const std::size_t lineEnd = lines.find("\r\n");
    std::string_view line = lines.substr(0, lineEnd);
    lines.remove_prefix(lineEnd + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (sameName(name, "Sec-WebSocket-Accept")) {
      head.accept = std::string(value);
    } else if (sameName(name, "Content-Length")) {
      std::size_t length = 0;
      auto [lengthEnd, lengthError] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (lengthError == std::errc() && lengthEnd == value.data() + value.size()) head.contentLength = length;
    }
  }
  return std::optional<ReplyHead>(head);
}

std::string refusalText(int status, std::string_view reasonPhrase, std::string_view body) {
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
      if (said.empty() || said == "Bad Request") said = "it did not accept the WebSocket handshake";
      break;
    default:
      break;
  }
  if (!said.empty()) text += ": " + shortText(said);
  return text;
}

std::string closeText(std::optional<std::uint16_t> code) {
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
