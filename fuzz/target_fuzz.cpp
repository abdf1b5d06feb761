// libFuzzer target for request targets: routing, percent-decoding of paths and queries, path
// cleaning and query lookups. Besides crashes and sanitizer reports it checks that a cleaned
// path is canonical and stays so, and that a redirect leads where no further redirect follows.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/target.h"

namespace {

using quorvel::http::Route;

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "target_fuzz", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the target; what follows is a query key to look up in its query.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string_view target = input.substr(0, lf);
  const std::string_view key = lf == std::string_view::npos ? std::string_view("room") : input.substr(lf + 1);

  const Route r = quorvel::http::route(target);
  if (r.kind == Route::Kind::redirect) {
    check(!r.location.empty() && r.location.front() == '/', "redirect to no absolute path");
    const Route next = quorvel::http::route(r.location);
    check(next.kind == Route::Kind::relay || next.kind == Route::Kind::notFound, "a redirect leads to another");
    check(next.rawQuery == r.rawQuery, "a redirect loses the query");
  } else {
    check(r.location.empty(), "a location without a redirect");
  }
  (void)quorvel::http::queryValue(r.rawQuery, key);

  const std::string clean = quorvel::http::cleanPath(target);
  check(!clean.empty() && clean.front() == '/', "clean path without its leading slash");
  check(clean.find("//") == std::string::npos, "clean path with an empty element");
  check(clean.find("/./") == std::string::npos && !clean.ends_with("/."), "clean path with a '.' element");
  check(clean.find("/../") == std::string::npos && !clean.ends_with("/.."), "clean path with a '..' element");
  check(quorvel::http::cleanPath(clean) == clean, "cleaning is not idempotent");

  const auto path = quorvel::http::unescapePath(target);
  const auto query = quorvel::http::unescapeQuery(target);
  check(path.has_value() == query.has_value(), "path and query escapes disagree");
  if (path) {
    check(path->size() <= target.size() && path->size() == query->size(), "decoded size");
  }
  return 0;
}
