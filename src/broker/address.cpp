/*
 * Turns the text of a Redis address into an Address and back into a form for logs. parseAddress()
 * chooses by scheme; a URL is cut at its first '/' and then at the last '@' before it, and the
 * host part goes to parseHostPort(), which also reads the plain form. The first error ends the
 * parse, and parts absent from the text keep the defaults of Address.
 */
#include "broker/address.h"

#include <charconv>

#include "common/hex.h"

namespace quorvel::broker {
namespace {

// URL user information may carry %XX escapes (a password with '@' or ':').
Result<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters have to follow the sign. "%40" passes and gives 4 * 16 + 0 = 64, an '@'; "%4"
    // at the end of the text is refused.
    if (i + 2 >= text.size()) return Error("bad %-escape in the user information");
    int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Error("bad %-escape in the user information");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<void> parseHostPort(std::string_view text, bool portOptional, Address& out) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in the address");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("unexpected text after ']'");
      port = rest.substr(1);
    } else if (!portOptional) {
      return Error("missing port in the address");
    }
  } else {
    // The split is at the last colon; one left over in the host means a bare IPv6 address, where
    // the port could not be told from the last group.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      if (!portOptional) return Error("missing port in the address");
    } else {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return Error("an IPv6 address needs brackets: [addr]:port");
    }
  }
  if (host.empty()) return Error("missing host in the address");
  out.host = std::string(host);
  if (!port.empty() || (!portOptional)) {
    // from_chars stops at the first character that is no digit, so the end is compared as well:
    // "6379x" would otherwise pass as 6379.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return Error("invalid port " + std::string(port));
    out.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

}  // namespace

std::string Address::redacted() const {
  // An IPv6 host is stored without brackets and gets them back here, to keep its colons apart from
  // the port's.
  std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = "redis://";
  if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":xxxxx") + "@";
  out += hostText + ":" + std::to_string(port);
  if (db != 0) out += "/" + std::to_string(db);
  return out;
}

Result<Address> parseAddress(std::string_view text) {
  Address out;
  if (text.starts_with("rediss://")) return Error("rediss:// (Redis over TLS) is not supported; use redis://");
  if (!text.starts_with("redis://")) {
    if (text.find("://") != std::string_view::npos) return Error("unknown scheme; use host:port or redis://host:port");
    if (auto r = parseHostPort(text, false, out); !r) return r.error();
    return out;
  }
  std::string_view rest = text.substr(8);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // User information is split while still escaped, so %40 or %3A cannot be taken for a separator.
  // The last '@' ends it and its first ':' ends the user: "a:b:c@d@host" gives user "a" and
  // password "b:c@d". A '/' in a password has to be written %2F, since the cut at the slash came
  // first.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return user.error();
    out.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = unescape(info.substr(colon + 1));
      if (!password) return password.error();
      out.password = std::move(*password);
    } else {
      // "redis://secret@host" names the password alone, as Redis's own tools read it.
      out.password = std::move(out.user);
      out.user.clear();
    }
  }
  if (auto r = parseHostPort(authority, true, out); !r) return r.error();
  if (!path.empty()) {
    std::int64_t db = 0;
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
    if (ec != std::errc() || end != path.data() + path.size() || db < 0) return Error("invalid database number " + std::string(path));
    out.db = db;
  }
  return out;
}

}  // namespace quorvel::broker
