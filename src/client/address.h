#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::client {

inline constexpr std::string_view defaultHost = "localhost";
inline constexpr std::uint16_t defaultPort = 7347;

// Where a server is: a host name or IP address (IPv6 without brackets) and a port.
struct Address {
  std::string host = std::string(defaultHost);
  std::uint16_t port = defaultPort;

  // "host:port", with an IPv6 address in brackets: "[::1]:7347". The key of known_servers.
  std::string text() const;
  bool operator==(const Address&) const = default;
};

// Parses "host", "host:port", ":port", "[v6]", "[v6]:port" or a bare IPv6 address; a
// missing host or port takes the default. Fails with a short reason ("port out of range",
// "missing ']'", ...).
Result<Address> parseAddress(std::string_view text);

}  // namespace quorvel::client
