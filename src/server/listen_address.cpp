/*
 * Turns a listen address such as "host:port" into an endpoint in three steps: split off the port,
 * resolve it as a number or service name, then resolve the host. An empty host, a literal address
 * and a name to look up are tried in that order, and the first that fits decides. Each failure
 * returns an Error with text of its own, and getaddrinfo may block the caller.
 */
#include "server/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>

namespace quorvel::server {
namespace {

namespace ip = boost::asio::ip;

Error addressError(std::string_view addr, std::string_view why) {
  return Error("listen tcp: address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<ListenTarget> resolveListenAddress(std::string_view addr) {
  std::string_view host, port;
  // An empty address skips the split and leaves host and port empty, which ends as port 0 on all
  // interfaces.
  if (!addr.empty()) {
    if (addr.front() == '[') {
      std::size_t close = addr.find(']');
      if (close == std::string_view::npos) return addressError(addr, "missing ']' in address");
      if (close + 1 == addr.size()) return addressError(addr, "missing port in address");
      if (addr[close + 1] != ':') return addressError(addr, "missing port in address");
      // "[::1]:80" has its bracket at index 4, so the host is "::1" and the port "80".
      host = addr.substr(1, close - 1);
      port = addr.substr(close + 2);
      if (port.find(':') != std::string_view::npos) return addressError(addr, "too many colons in address");
    } else {
      std::size_t colon = addr.rfind(':');
      if (colon == std::string_view::npos) return addressError(addr, "missing port in address");
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
      // The split is at the last colon, so a bare "::1:80" leaves "::1" as host and is refused
      // here: an IPv6 host needs brackets.
      if (host.find(':') != std::string_view::npos) return addressError(addr, "too many colons in address");
      if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
        return addressError(addr, "unexpected '[' in address");
    }
  }

  unsigned short portNumber = 0;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Only a port that is a number to its last character counts as one; "80x", or digits too large
    // for `value`, go to the service lookup instead.
    if (ec == std::errc() && end == port.data() + port.size()) {
      if (value > 65535) return addressError(addr, "invalid port");
      portNumber = static_cast<unsigned short>(value);
    } else {
      servent entry{};
      servent* found = nullptr;
      char scratch[1024];
      std::string name(port);
      if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr)
        return Error("listen tcp: lookup tcp/" + name + ": unknown port");
      // The services database gives the port in network byte order.
      portNumber = ntohs(static_cast<unsigned short>(found->s_port));
    }
  }

  ListenTarget target;
  // Only this case sets dualStack; a literal "::" takes the next branch and leaves it at its
  // default.
  if (host.empty()) {
    target.endpoint = ip::tcp::endpoint(ip::address_v6::any(), portNumber);
    target.dualStack = true;
    return target;
  }
  boost::system::error_code ec;
  ip::address literal = ip::make_address(std::string(host), ec);
  if (!ec) {
    target.endpoint = ip::tcp::endpoint(literal, portNumber);
    return target;
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* raw = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  if (rc != 0) return Error("listen tcp: lookup " + name + ": " + (rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
  // Owns the list from here on, so each return below frees it; `chosen` points into it and must
  // not outlive it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
  const addrinfo* chosen = nullptr;
  // The first IPv4 entry wins wherever it stands, and the first IPv6 one is used only when there
  // is no IPv4: from v6 A, v4 B, v4 C it takes B.
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (chosen == nullptr && a->ai_family == AF_INET6) chosen = a;
  }
  if (chosen == nullptr) return Error("listen tcp: lookup " + name + ": no suitable address");
  if (chosen->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    target.endpoint = ip::tcp::endpoint(ip::address_v4(ntohl(in->sin_addr.s_addr)), portNumber);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    // The scope id goes along because a link-local address is ambiguous without its interface.
    target.endpoint = ip::tcp::endpoint(ip::address_v6(bytes, in6->sin6_scope_id), portNumber);
  }
  return target;
}

}  // namespace quorvel::server
