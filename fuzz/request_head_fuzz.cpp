// libFuzzer target for the request head parser. Besides crashes and sanitizer reports it
// checks that the outcome does not depend on how the head arrives (all at once or in pieces,
// with the scan position carried between calls), and that a complete head keeps the parser's
// promises: its length ends at an empty line, its method and target are well-formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/request_parser.h"
#include "http/target.h"

namespace {

using quorvel::http::HeadStatus;
using quorvel::http::ParsedHead;

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "request_head_fuzz", what); }

bool sameHead(const ParsedHead& a, const ParsedHead& b) {
  return a.status == b.status && a.length == b.length && a.detail == b.detail && a.head.method == b.head.method &&
         a.head.target == b.head.target && a.head.versionMajor == b.head.versionMajor &&
         a.head.versionMinor == b.head.versionMinor && a.head.headers == b.head.headers;
}

// Offers the buffer as it grows by `step` bytes, as a connection does while reading, and
// returns the first outcome that is not `incomplete` (or the last one).
ParsedHead arriving(std::string_view input, std::size_t step) {
  std::size_t scanned = 0;
  ParsedHead parsed;
  for (std::size_t have = std::min(step, input.size());; have = std::min(input.size(), have + step)) {
    const std::size_t before = scanned;
    parsed = quorvel::http::parseRequestHead(input.substr(0, have), scanned);
    check(scanned >= before && scanned <= have, "scan position out of range");
    if (parsed.status != HeadStatus::incomplete || have == input.size()) return parsed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] % 17 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t scanned = 0;
  const ParsedHead whole = quorvel::http::parseRequestHead(input, scanned);
  check(sameHead(arriving(input, step), whole), "pieces give another outcome");
  check(sameHead(arriving(input, 1), whole), "byte-at-a-time gives another outcome");

  if (whole.status != HeadStatus::complete) {
    check(whole.head.headers.empty() && whole.length == 0, "a failed head carries content");
    return 0;
  }
  check(whole.length >= 2 && whole.length <= input.size(), "head length out of range");
  const std::string_view head = input.substr(0, whole.length);
  check(head.ends_with("\n\n") || head.ends_with("\n\r\n"), "head does not end at an empty line");
  check(!whole.head.method.empty() && !whole.head.target.empty(), "empty method or target");
  check(whole.head.versionMajor == 1, "a complete head of another major version");
  for (const auto& [name, value] : whole.head.headers) {
    check(!name.empty(), "empty header name");
    check(value.empty() || (value.front() != ' ' && value.back() != ' '), "header value not trimmed");
  }
  if (whole.head.atLeast11()) check(whole.head.values("Host").size() == 1, "HTTP/1.1 without exactly one Host");

  // What the connection does next with a complete head.
  (void)quorvel::http::bodyKind(whole.head);
  const auto route = quorvel::http::route(whole.head.target);
  (void)quorvel::http::queryValue(route.rawQuery, "room");
  return 0;
}
