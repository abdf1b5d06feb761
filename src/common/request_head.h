#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// ASCII case-insensitive equality, as header names and tokens compare.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A parsed HTTP/1.x request line and header block (no body).
struct RequestHead {
  std::string method;                                   // "GET"
  std::string target;                                   // request target as sent: "/ws?room=a"
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, values trimmed

  // Every value of the header `name` (case-insensitive), in arrival order.
  std::vector<std::string_view> values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers)
      if (equalFold(n, name)) out.emplace_back(v);
    return out;
  }
  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (equalFold(n, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (equalFold(n, name)) return true;
    return false;
  }
  bool atLeast11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

}  // namespace quorvel
