#include "ws/upgrade.h"

#include <openssl/evp.h>

#include <array>

namespace quorvel::ws {
namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any value of header `name`, read as a comma-separated list, holds `token`.
bool headerHasToken(const RequestHead& request, std::string_view name, std::string_view token) {
  for (std::string_view value : request.values(name)) {
    for (;;) {
      const std::size_t comma = value.find(',');
      if (equalFold(trimSpaceTab(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isBase64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Padded standard Base64 of 16 bytes is exactly 22 digits and "==". The unused low
// bits of the last digit are not required to be zero, as lenient decoders accept.
bool validKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (!isBase64Digit(key[i])) return false;
  return true;
}

HandshakeRefusal badRequest(std::string logText) {
  return {400, "Bad Request", std::move(logText)};
}

}  // namespace

std::variant<std::string, HandshakeRefusal> checkHandshake(const RequestHead& request) {
  if (!headerHasToken(request, "Connection", "upgrade"))
    return badRequest(
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
        "'Connection' header");
  if (!headerHasToken(request, "Upgrade", "websocket"))
    return badRequest(
        "websocket: the client is not using the websocket protocol: 'websocket' token not found "
        "in 'Upgrade' header");
  if (request.method != "GET")
    return HandshakeRefusal{
        405, "Method Not Allowed",
        "websocket: the client is not using the websocket protocol: request method is not GET"};
  if (!headerHasToken(request, "Sec-Websocket-Version", "13"))
    return badRequest(
        "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  // Browsers always send an Origin; the terminal clients never do.
  if (!request.get("Origin").empty())
    return HandshakeRefusal{403, "Forbidden", "websocket: request origin not allowed"};
  const std::string_view key = request.get("Sec-Websocket-Key");
  if (!validKey(key))
    return badRequest(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
        "value of 16-byte in length");
  return acceptValue(key);
}

std::string acceptValue(std::string_view key) {
  std::string input;
  input.reserve(key.size() + acceptGuid.size());
  input.append(key).append(acceptGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestSize = 0;
  // SHA-1 over memory cannot fail short of allocation failure inside OpenSSL; the digest
  // then stays zero, which the client will refuse.
  EVP_Digest(input.data(), input.size(), digest.data(), &digestSize, EVP_sha1(), nullptr);
  // 20 bytes encode to 28 characters; EVP_EncodeBlock adds a terminating NUL.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digestSize));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

std::string switchingProtocolsReply(std::string_view acceptValue) {
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  reply.append(acceptValue).append("\r\n\r\n");
  return reply;
}

}  // namespace quorvel::ws
