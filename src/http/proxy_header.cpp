/*
 * Finds a connection's original client in one of two ways. parseProxyHeader() examines the bytes
 * received so far, picks the text or binary PROXY format by signature, and reports incomplete
 * until more bytes can settle the answer; it keeps no state, so each call starts again from the
 * first byte. forwardedClient() instead walks X-Forwarded-For entries back from the nearest hop.
 * Both rely on IpAddress for parsing and for treating mapped addresses as IPv4.
 */
#include "http/proxy_header.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace quorvel::http {
namespace {

constexpr std::string_view v1Signature = "PROXY ";
constexpr std::size_t v1MaxBytes = 107;
constexpr char v2SignatureBytes[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
// The length is given explicitly because the signature contains a NUL, where a plain C-string
// constructor would stop.
constexpr std::string_view v2Signature(v2SignatureBytes, sizeof v2SignatureBytes);

ProxyHeader status(ProxyHeader::Status s, std::string detail = {}) {
  ProxyHeader h;
  h.status = s;
  h.detail = std::move(detail);
  return h;
}

// True when `bytes` is a prefix of `signature` or starts with it.
bool beginsLike(std::string_view bytes, std::string_view signature) {
  std::size_t n = bytes.size() < signature.size() ? bytes.size() : signature.size();
  return bytes.substr(0, n) == signature.substr(0, n);
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = line.find(' ', start);
    // At the last field space is npos; the count is then huge and substr cuts it at the end of the
    // line. Two adjacent spaces yield an empty field, which makes the field count or a later check
    // fail.
    parts.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return parts;
    start = space + 1;
  }
}

bool validPort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign for an unsigned value and stops at the first non-digit, so "80x"
  // fails on end. Leading zeros pass within five characters: "00080" is 80.
  return !text.empty() && text.size() <= 5 && ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

ProxyHeader parseV1(std::string_view bytes) {
  std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) {
    // The limit includes the CRLF, so once 107 bytes hold no line end, more input cannot help.
    if (bytes.size() >= v1MaxBytes) return status(ProxyHeader::Status::malformed, "PROXY v1 line without its end");
    return status(ProxyHeader::Status::incomplete);
  }
  if (end + 2 > v1MaxBytes) return status(ProxyHeader::Status::malformed, "PROXY v1 line too long");
  // Printable ASCII only: a NUL or another control byte would let a field mean less than it says.
  for (char c : bytes.substr(0, end))
    if (c < 0x20 || c > 0x7e) return status(ProxyHeader::Status::malformed, "PROXY v1 line with a control byte");
  ProxyHeader h;
  h.status = ProxyHeader::Status::parsed;
  // Set before the UNKNOWN return, so the caller can still skip the header when it names no
  // source.
  h.length = end + 2;
  std::vector<std::string_view> parts = splitSpaces(bytes.substr(0, end));
  // parts[0] is "PROXY".
  if (parts.size() >= 2 && parts[1] == "UNKNOWN") return h;
  if (parts.size() != 6) return status(ProxyHeader::Status::malformed, "PROXY v1 line without six fields");
  const bool v4 = parts[1] == "TCP4";
  if (!v4 && parts[1] != "TCP6") return status(ProxyHeader::Status::malformed, "PROXY v1 protocol is not TCP4, TCP6 or UNKNOWN");
  auto source = IpAddress::parse(parts[2]);
  auto destination = IpAddress::parse(parts[3]);
  // A TCP6 line may not carry IPv4-mapped addresses written as IPv4, and TCP4 no IPv6.
  bool familyOk = source && destination && source->v4 == v4 && destination->v4 == v4 &&
                  (v4 || (parts[2].find('.') == std::string_view::npos && parts[3].find('.') == std::string_view::npos));
  if (!familyOk) return status(ProxyHeader::Status::malformed, "PROXY v1 addresses don't match " + std::string(parts[1]));
  // Both ports are checked though only the source port is kept. After this check the conversion
  // below cannot fail or be truncated.
  if (!validPort(parts[4]) || !validPort(parts[5])) return status(ProxyHeader::Status::malformed, "PROXY v1 ports are not numbers up to 65535");
  h.source = *source;
  unsigned port = 0;
  std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), port);
  h.sourcePort = static_cast<std::uint16_t>(port);
  return h;
}

ProxyHeader parseV2(std::string_view bytes) {
  // The fixed part is 16 bytes: the signature, version and command in byte 12, family and
  // transport in byte 13, and a big-endian length in bytes 14 and 15.
  if (bytes.size() < 16) return status(ProxyHeader::Status::incomplete);
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const unsigned version = b[12] >> 4, command = b[12] & 0x0f;
  if (version != 2) return status(ProxyHeader::Status::malformed, "PROXY v2 header with version " + std::to_string(version));
  if (command > 1) return status(ProxyHeader::Status::malformed, "PROXY v2 header with command " + std::to_string(command));
  const std::size_t length = static_cast<std::size_t>(b[14]) << 8 | b[15];
  // Tested before waiting for the rest, so an oversized header is refused as soon as its fixed
  // part is in.
  if (16 + length > maxProxyHeaderBytes) return status(ProxyHeader::Status::malformed, "PROXY v2 header too long");
  if (bytes.size() < 16 + length) return status(ProxyHeader::Status::incomplete);
  ProxyHeader h;
  h.status = ProxyHeader::Status::parsed;
  // Covers everything the length field announces, including any bytes after the addresses, so the
  // caller resumes at the right place.
  h.length = 16 + length;
  if (command == 0) return h;  // LOCAL: the proxy's own connection, e.g. a health check
  const unsigned family = b[13] >> 4;
  const unsigned transport = b[13] & 0x0f;
  if (transport != 1 && transport != 2) return h;  // not a stream or datagram: no address to take
  if (family == 1) {
    // Two 4-byte addresses and two 2-byte ports make 12; the source port follows both addresses,
    // at offset 8.
    if (length < 12) return status(ProxyHeader::Status::malformed, "PROXY v2 IPv4 header too short");
    std::uint8_t octets[4];
    std::memcpy(octets, b + 16, 4);
    h.source = IpAddress::fromV4(octets);
    h.sourcePort = static_cast<std::uint16_t>(b[16 + 8] << 8 | b[16 + 9]);
  } else if (family == 2) {
    // Likewise 16 + 16 + 2 + 2 = 36, with the source port at offset 32.
    if (length < 36) return status(ProxyHeader::Status::malformed, "PROXY v2 IPv6 header too short");
    std::uint8_t octets[16];
    std::memcpy(octets, b + 16, 16);
    h.source = IpAddress::fromV6(octets);
    h.sourcePort = static_cast<std::uint16_t>(b[16 + 32] << 8 | b[16 + 33]);
  }
  // Any other family also ends here: parsed, with its length, but without a source taken from it.
  return h;
}

// One X-Forwarded-For entry, trimmed: an address, possibly bracketed or with a port.
std::optional<IpAddress> entryAddress(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1)))) return std::nullopt;
    std::string_view inside = entry.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6 only
    return IpAddress::parse(inside);
  }
  if (auto a = IpAddress::parse(entry)) return a;
  std::size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos &&
      validPort(entry.substr(colon + 1))) {
    auto a = IpAddress::parse(entry.substr(0, colon));
    if (a && a->v4) return a;
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTrusted(const IpAddress& a, const std::vector<AddressRange>& trusted) {
  for (const auto& range : trusted)
    if (range.contains(a)) return true;
  return false;
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
  // Needed first, because an empty text counts as a beginning of either signature. After it, "PRO"
  // is incomplete while "GET" is absent.
  if (bytes.empty()) return status(ProxyHeader::Status::incomplete);
  if (beginsLike(bytes, v1Signature)) {
    return bytes.size() < v1Signature.size() ? status(ProxyHeader::Status::incomplete) : parseV1(bytes);
  }
  if (beginsLike(bytes, v2Signature)) {
    return bytes.size() < v2Signature.size() ? status(ProxyHeader::Status::incomplete) : parseV2(bytes);
  }
  return status(ProxyHeader::Status::absent);
}

Result<std::optional<IpAddress>> forwardedClient(const std::vector<std::string_view>& values,
                                                 const std::vector<AddressRange>& trusted) {
  // The header's values are joined in arrival order into one list, and empty entries, as in
  // "a,,b", are dropped.
  std::vector<std::string_view> entries;
  for (std::string_view value : values) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = value.find(',', start);
      std::string_view entry = trimmed(value.substr(start, comma - start));
      if (!entry.empty()) entries.push_back(entry);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::optional<IpAddress> client;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto address = entryAddress(*it);
    if (!address) return Error("X-Forwarded-For entry \"" + std::string(*it).substr(0, 64) + "\" is not an address");
    client = *address;
    if (!isTrusted(*address, trusted)) break;
  }
  return client;
}

}  // namespace quorvel::http
