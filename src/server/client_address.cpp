#include "server/client_address.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "http/proxy_header.h"

namespace quorvel::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

http::IpAddress ipOf(const tcp::endpoint& peer) {
  const asio::ip::address a = peer.address();
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::uint8_t octets[4];
    std::memcpy(octets, bytes.data(), 4);
    return http::IpAddress::fromV4(octets);
  }
  const auto bytes = a.to_v6().to_bytes();
  std::uint8_t octets[16];
  std::memcpy(octets, bytes.data(), 16);
  return http::IpAddress::fromV6(octets);  // an IPv4-mapped one is taken as IPv4
}

tcp::endpoint endpointOf(const http::IpAddress& ip, std::uint16_t port) {
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), ip.bytes.data(), 16);
  asio::ip::address_v6 v6(bytes);
  if (ip.v4) return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), port);
  return tcp::endpoint(v6, port);
}

ProxyHeaderOutcome ended() {
  ProxyHeaderOutcome outcome;
  outcome.kind = ProxyHeaderOutcome::Kind::ended;
  return outcome;
}

ProxyHeaderOutcome malformed(std::string detail) {
  ProxyHeaderOutcome outcome;
  outcome.kind = ProxyHeaderOutcome::Kind::malformed;
  outcome.detail = std::move(detail);
  return outcome;
}

// Takes exactly `count` bytes, already known to be waiting, off the socket into `out`.
bool take(int fd, std::size_t count, std::string& out) {
  while (count > 0) {
    char chunk[512];
    ssize_t n = ::recv(fd, chunk, std::min(count, sizeof chunk), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(chunk, static_cast<std::size_t>(n));
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool TrustedProxies::contains(const tcp::endpoint& peer) const {
  if (ranges_.empty()) return false;
  const http::IpAddress ip = ipOf(peer);
  for (const auto& range : ranges_)
    if (range.contains(ip)) return true;
  return false;
}

asio::awaitable<ProxyHeaderOutcome> readProxyHeader(net::Stream& stream, bool tls) {
  using Kind = ProxyHeaderOutcome::Kind;
  ProxyHeaderOutcome outcome;
  std::string taken;  // header bytes taken off the socket so far
  char peeked[http::maxProxyHeaderBytes];
  for (;;) {
    // Look without taking: whatever follows the header stays for the TLS handshake or the
    // request parser.
    ssize_t n = ::recv(stream.fd(), peeked, sizeof peeked - taken.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline of unfinished connections closes the stream, which ends this wait.
      if (!co_await stream.waitFor(net::IoStatus::wantRead)) co_return ended();
      continue;
    }
    if (n <= 0) co_return ended();
    const std::string bytes = taken + std::string(peeked, static_cast<std::size_t>(n));
    http::ProxyHeader header = http::parseProxyHeader(bytes);
    switch (header.status) {
      case http::ProxyHeader::Status::absent:
        if (tls && !taken.empty()) {
          co_return malformed("neither a PROXY header nor a TLS handshake");
        }
        outcome.taken = std::move(taken);
        co_return outcome;
      case http::ProxyHeader::Status::malformed:
        co_return malformed(header.detail);
      case http::ProxyHeader::Status::parsed:
        if (!take(stream.fd(), header.length - taken.size(), taken)) co_return ended();
        outcome.kind = Kind::parsed;
        if (header.source) outcome.client = endpointOf(*header.source, header.sourcePort);
        co_return outcome;
      case http::ProxyHeader::Status::incomplete:
        // Everything seen so far belongs to the header: take it, so the next wait is for
        // new bytes, not for these again.
        if (!take(stream.fd(), static_cast<std::size_t>(n), taken)) co_return ended();
        if (!co_await stream.waitFor(net::IoStatus::wantRead)) co_return ended();
        break;
    }
  }
}

Result<std::optional<tcp::endpoint>> forwardedClient(const RequestHead& request, const TrustedProxies& trusted) {
  std::vector<std::string_view> values = request.values("X-Forwarded-For");
  if (values.empty()) return std::optional<tcp::endpoint>();
  Result<std::optional<http::IpAddress>> client = http::forwardedClient(values, trusted.ranges());
  if (!client) return client.error();
  if (!*client) return std::optional<tcp::endpoint>();
  return std::optional<tcp::endpoint>(endpointOf(**client, 0));
}

}  // namespace quorvel::server
