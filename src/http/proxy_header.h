#pragma once
// What a trusted proxy says about the client in front of it: the PROXY protocol header (text
// version 1 or binary version 2) that a TCP proxy sends before anything else, and the
// X-Forwarded-For header of an HTTP reverse proxy. Pure: no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "common/result.h"
#include "http/ip_address.h"

namespace quorvel::http {

using limits::maxProxyHeaderBytes;

struct ProxyHeader {
  enum class Status {
    incomplete,  // the bytes so far begin a PROXY header: read more
    absent,      // the connection does not start with one
    malformed,   // it starts like one but isn't valid (`detail` says why)
    parsed,      // `length` bytes form the header
  };
  Status status = Status::absent;
  std::size_t length = 0;
  // The client's address; nullopt for a header that names none (version 1 "UNKNOWN",
  // version 2 LOCAL or a non-IP family): the connection is then the proxy's own.
  std::optional<IpAddress> source;
  std::uint16_t sourcePort = 0;  // with `source`
  std::string detail;
};

// Reads a PROXY header at the start of `bytes` (what the connection has sent so far).
ProxyHeader parseProxyHeader(std::string_view bytes);

// The client behind HTTP reverse proxies: X-Forwarded-For lists the addresses each proxy
// saw, the latest on the right. Walking from the right, addresses in `trusted` are our own
// proxies; the first one that isn't is the client (a client can put anything on the left,
// so nothing further left is believed). All trusted: the left-most. nullopt when `values`
// (every X-Forwarded-For value, in arrival order) holds no address. Fails, naming the entry,
// when an entry that must be read isn't an address ("[v6]", "[v6]:port" and "v4:port" are
// accepted).
Result<std::optional<IpAddress>> forwardedClient(const std::vector<std::string_view>& values,
                                                 const std::vector<AddressRange>& trusted);

}  // namespace quorvel::http
