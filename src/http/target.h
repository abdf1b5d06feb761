#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::http {

// Where a request goes, decided from its target alone.
struct Route {
  enum class Kind {
    relay,       // the path is exactly /ws
    redirect,    // 307 to `location`: the cleaned path, escaped, with the query kept
    notFound,    // 404
    wholeServer, // the target "*": 400 with no body
    bad,         // not a usable target: 400
  };
  Kind kind = Kind::notFound;
  std::string location;
  std::string rawQuery;  // the query as sent, without "?"
};

Route route(std::string_view target);

// The canonical form of a path: "." and ".." elements resolved, repeated slashes folded,
// a trailing slash kept (except for "/").
std::string cleanPath(std::string_view path);

// Percent-decoding of a path ("+" stays "+"); nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);
// Percent-decoding of a query component ("+" is a space); nullopt for a malformed escape.
std::optional<std::string> unescapeQuery(std::string_view s);

// The first value of `name` in a raw query string, decoded; empty when absent. Pairs whose
// key or value is malformed, or whose key holds ";", are skipped.
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace quorvel::http
