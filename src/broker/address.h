#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::broker {

// Where the Redis server is and how to log in: a --redis value.
struct Address {
  std::string host;
  std::uint16_t port = 6379;
  std::string user;      // empty: AUTH with the password alone (or no AUTH)
  std::string password;  // empty: no AUTH
  std::int64_t db = 0;

  // For log lines: the address with the password replaced by "xxxxx".
  std::string redacted() const;
};

// Reads "host:port", "[v6]:port" or "redis://[user:password@]host[:port][/db]". "rediss://"
// is refused: Redis over TLS is not supported.
Result<Address> parseAddress(std::string_view text);

}  // namespace quorvel::broker
