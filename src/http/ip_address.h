#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::http {

// An IPv4 or IPv6 address as 16 bytes; IPv4 is kept in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that a dual-stack listener's peers and the same address written
// plainly compare equal.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1" (taken as IPv4); nullopt otherwise. No
  // brackets, ports, zone indexes, embedded NULs or trailing bytes: the whole text is the address.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress fromV4(const std::uint8_t (&octets)[4]);
  static IpAddress fromV6(const std::uint8_t (&octets)[16]);
  // The usual text: dotted quad for IPv4, RFC 5952 for IPv6.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A range of addresses in CIDR notation ("10.0.0.0/8", "fd00::/8", or a single address).
class AddressRange {
 public:
  // Fails (nullopt) on a malformed address, a prefix beyond the family's width, or host bits
  // set below the prefix (a likely typo: "10.0.0.1/8").
  static std::optional<AddressRange> parse(std::string_view text);
  bool contains(const IpAddress& address) const;

 private:
  IpAddress base_;
  int prefixBits_ = 0;  // over the 128 bits of the mapped form
};

}  // namespace quorvel::http
