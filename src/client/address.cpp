/*
 * Splits a typed server address into host and port and writes it back as text. parseAddress()
 * starts from the defaults, decides by a leading bracket and the number of colons where the port
 * begins, and leaves the digits to parsePort().
 */
#include "client/address.h"

#include <charconv>

namespace quorvel::client {
namespace {

Result<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return Error("missing port after ':'");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "70000" fits the unsigned and fails on its value, a far longer number fails in from_chars;
  // "80x" stops early and is reported as invalid below.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size() && value > 65535))
    return Error("port out of range");
  if (ec != std::errc() || end != text.data() + text.size()) return Error("invalid port \"" + std::string(text) + "\"");
  if (value == 0) return Error("port out of range");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string Address::text() const {
  const std::string port = std::to_string(this->port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<Address> parseAddress(std::string_view text) {
  Address address;
  if (text.empty()) return address;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in address");
    address.host = std::string(text.substr(1, close - 1));
    if (address.host.empty()) return Error("empty host in brackets");
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return address;
    if (rest.front() != ':') return Error("unexpected text after ']'");
    Result<std::uint16_t> port = parsePort(rest.substr(1));
    if (!port) return port.error();
    address.port = *port;
    return address;
  }
  const std::size_t colon = text.find(':');
  // Two colons mean IPv6, so "fe80::1:80" is all host; giving a port with such an address takes
  // brackets.
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
    address.host = std::string(text);  // a bare IPv6 address, default port
    return address;
  }
  if (colon == std::string_view::npos) {
    address.host = std::string(text);
    return address;
  }
  // ":80" has nothing before the colon and keeps the default host.
  if (colon > 0) address.host = std::string(text.substr(0, colon));
  Result<std::uint16_t> port = parsePort(text.substr(colon + 1));
  if (!port) return port.error();
  address.port = *port;
  return address;
}

}  // namespace quorvel::client
