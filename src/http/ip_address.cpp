/*
 * Turns address and CIDR text into 16-byte values and tests whether an address lies in a range.
 * Both families share one layout, with IPv4 in the last four bytes behind the mapped prefix, so
 * comparison and range checks need no family branch. The v4 flag decides only how text() prints
 * and how a prefix length is counted.
 */
#include "http/ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quorvel::http {
namespace {

constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::memcmp(bytes.data(), mappedPrefix, sizeof mappedPrefix) == 0;
}

}  // namespace

IpAddress IpAddress::fromV4(const std::uint8_t (&octets)[4]) {
  IpAddress a;
  std::memcpy(a.bytes.data(), mappedPrefix, sizeof mappedPrefix);
  std::memcpy(a.bytes.data() + 12, octets, 4);
  a.v4 = true;
  return a;
}

IpAddress IpAddress::fromV6(const std::uint8_t (&octets)[16]) {
  IpAddress a;
  std::memcpy(a.bytes.data(), octets, 16);
  // Derived from the bytes, so a mapped address in IPv6 form equals the one fromV4() builds.
  a.v4 = isMapped(a.bytes);
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; the longest textual address is 45 characters.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  // inet_pton would stop at an embedded NUL and take "1.2.3.4\0junk" for 1.2.3.4: the whole
  // text must be the address.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::uint8_t v4[4];
  if (::inet_pton(AF_INET, buffer, v4) == 1) return fromV4(v4);
  std::uint8_t v6[16];
  if (::inet_pton(AF_INET6, buffer, v6) == 1) return fromV6(v6);
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN];
  const char* out = v4 ? ::inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer)
                       : ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  return out == nullptr ? std::string() : std::string(out);
}

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
  std::string_view addressText = text;
  // -1 means no slash was found; it becomes the full width below, a range of one address.
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addressText = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0) return std::nullopt;
  }
  auto address = IpAddress::parse(addressText);
  if (!address) return std::nullopt;
  const int width = address->v4 ? 32 : 128;
  if (bits < 0) bits = width;
  if (bits > width) return std::nullopt;
  AddressRange range;
  range.base_ = *address;
  range.prefixBits_ = bits + (address->v4 ? 96 : 0);
  for (int bit = range.prefixBits_; bit < 128; ++bit) {
    if (range.base_.bytes[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  return range;
}

bool AddressRange::contains(const IpAddress& address) const {
  int bits = prefixBits_;
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (address.bytes[i] != base_.bytes[i]) return false;
  // Must come before the byte access below: after a 128-bit prefix, i is 16, past the last byte.
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (address.bytes[i] & mask) == (base_.bytes[i] & mask);
}

}  // namespace quorvel::http
