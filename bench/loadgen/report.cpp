/*
 * Collects named results and prints them as one JSON object or as aligned lines, in the order the
 * keys were first set. Both set overloads turn the value into finished JSON before put stores it,
 * so the printers only join strings. Keys are written as they are and must not need escaping.
 */
#include "report.h"

#include <cmath>
#include <cstdio>

namespace quorvel::bench {

// A key that is set again keeps its place and takes the new value, so the JSON has no duplicate
// keys.
void Report::put(std::string_view key, std::string value, bool isText) {
  for (auto& field : fields_) {
    if (field.key == key) {
      field.value = std::move(value);
      field.isText = isText;
      return;
    }
  }
  fields_.push_back({std::string(key), std::move(value), isText});
}

void Report::set(std::string_view key, double value) {
  char buffer[64];
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    put(key, "null", false);
    return;
  }
  // Whole numbers are printed in full, where %.6g would turn 1234567 into 1.23457e+06. Below 1e15
  // a double still holds them exactly.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
  }
  put(key, buffer, false);
}

void Report::set(std::string_view key, std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      quoted.append(escape);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  put(key, std::move(quoted), true);
}

std::string Report::json() const {
  std::string out = "{";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("\"").append(fields_[i].key).append("\": ").append(fields_[i].value);
  }
  out.append("}");
  return out;
}

std::string Report::text() const {
  std::string out;
  for (const auto& field : fields_) {
    char line[160];
    // Text values appear with their quotes and escapes, since the stored form is the JSON one.
    std::snprintf(line, sizeof line, "  %-24s %s\n", field.key.c_str(), field.value.c_str());
    out.append(line);
  }
  return out;
}

}  // namespace quorvel::bench
