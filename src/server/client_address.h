#pragma once
// Who the client is when a trusted proxy stands in front of the server: the address a PROXY
// header (version 1 or 2) names at the start of the connection, or else the one an HTTP
// reverse proxy puts in X-Forwarded-For. Peers outside the trusted ranges are never asked.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/request_head.h"
#include "common/result.h"
#include "http/ip_address.h"
#include "net/stream.h"

namespace quorvel::server {

// The address ranges of --trusted-proxy.
class TrustedProxies {
 public:
  explicit TrustedProxies(std::vector<http::AddressRange> ranges) : ranges_(std::move(ranges)) {}
  bool empty() const { return ranges_.empty(); }
  bool contains(const boost::asio::ip::tcp::endpoint& peer) const;
  const std::vector<http::AddressRange>& ranges() const { return ranges_; }

 private:
  std::vector<http::AddressRange> ranges_;
};

struct ProxyHeaderOutcome {
  enum class Kind {
    absent,     // the connection does not start with a PROXY header
    parsed,     // read and taken off the connection; `client` unless it names none (LOCAL)
    malformed,  // `detail` says why; nothing may be believed, the connection must end
    ended,      // the peer left, or the connection was closed (deadline, budget, stop)
  };
  Kind kind = Kind::absent;
  std::optional<boost::asio::ip::tcp::endpoint> client;
  std::string detail;
  // absent: bytes already taken off the connection that turned out to begin the first
  // request (they looked like the start of a PROXY header); the head parser gets them.
  std::string taken;
};

// Reads the PROXY header a trusted peer sends before anything else, taking no byte past it
// off the socket, so that a TLS handshake or a request follows untouched. `tls`: a TLS
// ClientHello must follow, which never begins like a PROXY header, so bytes already taken
// can't be handed back and a connection that turns out to have none is malformed.
boost::asio::awaitable<ProxyHeaderOutcome> readProxyHeader(net::Stream& stream, bool tls);

// The client that the X-Forwarded-For headers of `request` name (right-most entry that is not
// a trusted proxy), with port 0; nullopt when there are none. Fails on an unreadable entry.
Result<std::optional<boost::asio::ip::tcp::endpoint>> forwardedClient(const RequestHead& request,
                                                                      const TrustedProxies& trusted);

}  // namespace quorvel::server
