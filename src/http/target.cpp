/*
 * Decides where a request goes from its target, and reads single values out of a query. route cuts
 * the target into raw path and raw query, decodes the path exactly once, then compares it with its
 * cleanPath form; a difference leads to a redirect, re-escaped by escapePath. The query is never
 * decoded on this way, so that it can be repeated unchanged in the redirect; queryValue decodes it
 * pair by pair when asked.
 */
#include "http/target.h"

#include <vector>

#include "common/hex.h"

namespace quorvel::http {
namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow: "%4" at the end fails, while "%41" gives 'A'. Output is not
      // decoded again, so "%2541" becomes "%41".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Characters a path keeps unescaped in a Location header.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case '/':
    case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The byte must be unsigned, since it indexes the digit table: 0xC3 gives "%C3".
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

std::string cleanPath(std::string_view path) {
  // A missing leading slash changes nothing here: the elements are the same.
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a". "/a/b/../c/" drops b and
      // gives "/a/c/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string clean;
  for (std::string_view part : parts) {
    clean.push_back('/');
    clean.append(part.data(), part.size());
  }
  if (clean.empty()) clean.push_back('/');
  if (!path.empty() && path.back() == '/' && clean.size() > 1) clean.push_back('/');
  return clean;
}

Route route(std::string_view target) {
  Route r;
  if (target == "*") {
    r.kind = Route::Kind::wholeServer;
    return r;
  }
  std::string_view pathPart = target;
  // Absolute form (http://host/path?query): only the path and query matter here.
  if (!target.empty() && target.front() != '/') {
    std::size_t scheme = target.find("://");
    // This refuses targets such as "host:443", and "://x" with its empty scheme.
    if (scheme == std::string_view::npos || scheme == 0) {
      r.kind = Route::Kind::bad;
      return r;
    }
    std::string_view afterHost = target.substr(scheme + 3);
    std::size_t pathStart = afterHost.find_first_of("/?");
    pathPart = pathStart == std::string_view::npos ? std::string_view{} : afterHost.substr(pathStart);
  }
  std::size_t question = pathPart.find('?');
  std::string_view rawPath = pathPart.substr(0, question);
  if (question != std::string_view::npos) r.rawQuery.assign(pathPart.substr(question + 1));

  auto path = unescapePath(rawPath);
  if (!path) {
    r.kind = Route::Kind::bad;
    return r;
  }
  // Compared after decoding but before cleaning: "/%77s" is the relay, "//ws" is redirected to
  // "/ws", and "/ws/" is not found.
  if (*path == "/ws") {
    r.kind = Route::Kind::relay;
    return r;
  }
  std::string clean = cleanPath(*path);
  // Both sides are decoded, so a different escaping alone causes no redirect. Cleaning a clean
  // path changes nothing, so following the redirect does not lead to another one.
  if (clean != *path) {
    r.kind = Route::Kind::redirect;
    r.location = escapePath(clean);
    if (!r.rawQuery.empty()) r.location.append("?").append(r.rawQuery);
    return r;
  }
  r.kind = Route::Kind::notFound;
  return r;
}

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    // A raw ";" anywhere in the pair skips it, whereas "%3B" is accepted.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key) continue;
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Skipping lets a later duplicate count: "k=%zz&k=2" gives "2" for k. A key without "=" has an
    // empty value, which the caller cannot tell from an absent key.
    if (!value) continue;
    if (*key == name) return std::move(*value);
  }
  return {};
}

}  // namespace quorvel::http
