#pragma once
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace quorvel::test {

// The message of a log line "YYYY/MM/DD HH:MM:SS message" (line feed already
// removed), or nullopt when the line doesn't have that form.
inline std::optional<std::string> logMessage(std::string_view line) {
  static const std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, form)) return std::nullopt;
  return m[1].str();
}

}  // namespace quorvel::test
