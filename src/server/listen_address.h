#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "common/result.h"

namespace quorvel::server {

// The endpoint to bind for a --addr value "host:port": an empty host means every interface
// (IPv6 "::", dual-stack), an IPv6 literal stands in brackets, a host name is resolved to its
// first IPv4 address (or its first address), the port is a number or a service name, and an
// empty value means every interface on a port the system chooses. `dualStack` is set for an
// empty host. Failures read like "listen tcp: address foo: missing port in address".
struct ListenTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  bool dualStack = false;
};
Result<ListenTarget> resolveListenAddress(std::string_view addr);

}  // namespace quorvel::server
