/*
 * Builds the client's upgrade request, reads the head of the server's reply and makes the random
 * values both the handshake and the frame masks need. parseReplyHead() keeps no state: the caller
 * passes all bytes so far and gets an error, an empty optional for "not yet", or the parsed head
 * with its length, after which the body or first frames begin. It reports status and accept value
 * without judging them.
 */
#include "wire/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace quorvel::wire {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names compare without regard to ASCII case, so "content-length" matches "Content-Length"
// whatever the locale.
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

void randomBytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  // OpenSSL's generator failing is not expected; fall back to a different source.
  std::uint64_t fallback = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           reinterpret_cast<std::uintptr_t>(out);
  for (std::size_t i = 0; i < size; ++i) {
    fallback = fallback * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<unsigned char>(fallback >> 56);
  }
}

}  // namespace

std::string upgradeRequest(std::string_view target, std::string_view host, std::string_view key) {
  std::string request;
  // The 160 leaves room for the fixed text, so the appends need not reallocate.
  request.reserve(160 + target.size() + host.size() + key.size());
  request.append("GET ").append(target).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(host).append("\r\n");
  request.append("Upgrade: websocket\r\n");
  request.append("Connection: Upgrade\r\n");
  request.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  request.append("Sec-WebSocket-Version: 13\r\n");
  request.append("\r\n");
  return request;
}

Result<std::optional<ReplyHead>> parseReplyHead(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  // A head that ends beyond the limit is treated like one that has not ended, and fails below as
  // too long.
  if (end == std::string_view::npos || end + 4 > replyHeadLimit) {
    // Five bytes are enough to tell, so a server speaking another protocol is noticed without
    // waiting for a blank line.
    if (bytes.size() >= 5 && !bytes.starts_with("HTTP/")) return Error("the server did not answer with HTTP");
    if (bytes.size() > replyHeadLimit) return Error("the server's reply head is too long");
    return std::optional<ReplyHead>();
  }
  ReplyHead head;
  head.headLength = end + 4;
  // Keeps the line break of the last header but not the blank line. Each line thus ends in a
  // break, the searches below always find one, and the loop stops when nothing is left.
  std::string_view lines = bytes.substr(0, end + 2);
  const std::size_t firstEnd = lines.find("\r\n");
  std::string_view statusLine = lines.substr(0, firstEnd);
  lines.remove_prefix(firstEnd + 2);
  // "HTTP/1.1 101" is exactly 12 characters: the space is at index 8 and the status at 9 to 11.
  // The size is tested before the index is used.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
    return Error("the server did not answer with HTTP");
  auto [ptr, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, head.status);
  // All three characters must be consumed: "20x" stops at the x and is rejected.
  if (ec != std::errc() || ptr != statusLine.data() + 12) return Error("the server's reply has no valid status");
  head.reasonPhrase = std::string(trimmed(statusLine.substr(12)));
  while (!lines.empty()) {
    const std::size_t lineEnd = lines.find("\r\n");
    std::string_view line = lines.substr(0, lineEnd);
    lines.remove_prefix(lineEnd + 2);
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped, not treated as an error.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (sameName(name, "Sec-WebSocket-Accept")) {
      head.accept = std::string(value);
    } else if (sameName(name, "Content-Length")) {
      std::size_t length = 0;
      auto [lengthEnd, lengthError] = std::from_chars(value.data(), value.data() + value.size(), length);
      // Taken only if the whole value is a number that fits: "12a" leaves contentLength unset, as
      // if the header were absent.
      if (lengthError == std::errc() && lengthEnd == value.data() + value.size()) head.contentLength = length;
    }
  }
  return std::optional<ReplyHead>(head);
}

std::string randomHandshakeKey() {
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock adds a terminating zero, hence
  // 25. The count it returns leaves out that zero, so the key does too.
  unsigned char text[25];
  const int n = EVP_EncodeBlock(text, bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

ws::MaskKey randomMaskKey() {
  ws::MaskKey key{};
  randomBytes(key.data(), key.size());
  return key;
}

}  // namespace quorvel::wire
