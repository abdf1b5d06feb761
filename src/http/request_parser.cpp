/*
 * Reads an HTTP/1.x request head from the bytes received so far, in two stages. It first looks for
 * the empty line that ends the head, remembering progress in the caller's `scanned`; nothing is
 * interpreted until that line is there. The complete head is then taken apart line by line and
 * copied into a RequestHead, so the result does not depend on the buffer. Any failure returns a
 * fresh ParsedHead, so no half-filled head or length gets out. bodyKind works afterwards on the
 * finished head.
 */
#include "http/request_parser.h"

#include <charconv>

namespace quorvel::http {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). No other
  // byte lands in the range: '[' (0x5b) becomes 0x7b, just past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Header values may hold visible characters, spaces, tabs and obs-text, nothing else.
bool isValidValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off one line ending in LF (an optional CR before it is dropped).
std::string_view takeLine(std::string_view& rest) {
  // Without a line feed, the whole rest is the line and `rest` becomes empty. Only one CR is
  // dropped; a further one stays in the line, where isValidValue refuses it.
  std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Finds the end of the head: an empty line (CRLF CRLF, or bare LFs). Returns the length of
// the head including that empty line, or 0.
std::size_t findHeadEnd(std::string_view buffer, std::size_t& scanned) {
  std::size_t from = scanned > 3 ? scanned - 3 : 0;
  // For "GET / HTTP/1.0" with CRLF CRLF, the line feed at index 15 ends the request line and the
  // one at 17 has CR at 16 and a line feed at 15 before it, so the length is 18.
  for (std::size_t i = buffer.find('\n', from); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
    // A line feed that ends an empty line: the previous line feed is right before it (LF LF),
    // or with one CR between (LF CR LF).
    if (i >= 1 && buffer[i - 1] == '\n') return i + 1;
    if (i >= 2 && buffer[i - 1] == '\r' && buffer[i - 2] == '\n') return i + 1;
  }
  // Updated only when no end was found, so the caller has to reset it before the next request.
  scanned = buffer.size();
  return 0;
}

bool parseVersion(std::string_view v, RequestHead& head) {
  // HTTP/<digit>.<digit>
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  head.versionMajor = v[5] - '0';
  head.versionMinor = v[7] - '0';
  return true;
}

ParsedHead fail(HeadStatus status, std::string detail = {}) {
  ParsedHead p;
  p.status = status;
  p.detail = std::move(detail);
  return p;
}

}  // namespace

ParsedHead parseRequestHead(std::string_view buffer, std::size_t& scanned) {
  std::size_t length = findHeadEnd(buffer, scanned);
  if (length == 0 || length > maxHeadBytes) {
    // Both cases are needed: a head that ends beyond the limit, and a buffer that reached the
    // limit without an end, which would otherwise ask for more bytes forever.
    if (length > maxHeadBytes || buffer.size() >= maxHeadBytes) return fail(HeadStatus::tooLarge);
    return fail(HeadStatus::incomplete);
  }

  ParsedHead parsed;
  parsed.length = length;
  RequestHead& head = parsed.head;
  std::string_view rest = buffer.substr(0, length);

  std::string_view requestLine = takeLine(rest);
  std::size_t sp1 = requestLine.find(' ');
  // The version is everything after the second space, so "GET /a b HTTP/1.1" yields the version "b
  // HTTP/1.1", which parseVersion refuses for its length.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(HeadStatus::malformed);
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);
  if (!isToken(method) || target.empty() || target.find(' ') != std::string_view::npos) return fail(HeadStatus::malformed);
  if (!parseVersion(version, head)) return fail(HeadStatus::malformed);
  // Checked after the syntax, so "HTTP/2.0" gets the version answer while "HTTP/1.10" is
  // malformed.
  if (head.versionMajor != 1) return fail(HeadStatus::badVersion);
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return fail(HeadStatus::malformed);
  head.method.assign(method);
  head.target.assign(target);

  for (std::string_view line = takeLine(rest); !line.empty(); line = takeLine(rest)) {
    // Folded continuation lines and names with spaces before the colon are refused.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(HeadStatus::malformed, "malformed MIME header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    // A token cannot be empty or hold a space or tab, which is what refuses ": x", "Host : x" and
    // a folded line containing a colon.
    if (!isToken(name)) return fail(HeadStatus::malformed, "invalid header name");
    if (!isValidValue(value)) return fail(HeadStatus::malformed, "invalid header value");
    head.headers.emplace_back(std::string(name), std::string(value));
  }

  if (head.atLeast11()) {
    auto hosts = head.values("Host");
    if (hosts.empty()) return fail(HeadStatus::malformed, "missing required Host header");
    if (hosts.size() > 1) return fail(HeadStatus::malformed, "too many Host headers");
  }
  parsed.status = HeadStatus::complete;
  return parsed;
}

BodyKind bodyKind(const RequestHead& head) {
  // Transfer-Encoding settles the answer first; Content-Length is then not even checked for
  // validity.
  if (head.has("Transfer-Encoding")) return BodyKind::present;
  auto lengths = head.values("Content-Length");
  if (lengths.empty()) return BodyKind::none;
  unsigned long long first = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string_view v = lengths[i];
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole value: "+5", "5, 5" and a value too large for the type are
    // all malformed. Repeats are compared as numbers, so "5" and "05" agree.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return BodyKind::malformed;
    if (i == 0) first = n;
    else if (n != first) return BodyKind::malformed;
  }
  return first > 0 ? BodyKind::present : BodyKind::none;
}

}  // namespace quorvel::http
