/*
 * Builds metric text in one growing string. family() writes the two header lines and keeps the
 * name, which each following sample() puts at the start of its line, so a family has to be started
 * before its samples. Both sample() overloads share sampleStart() for name and labels and differ
 * only in how they spell the number.
 */
#include "admin/exposition.h"

#include <charconv>
#include <cmath>

namespace quorvel::admin {
namespace {

// Help texts escape backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

}  // namespace

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // Whole numbers of a size that doubles hold exactly print without exponent or fraction.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
    return std::string(buffer, end);
  }
  // Without a format argument to_chars gives the shortest text that reads back as the same double,
  // so 0.25 prints as "0.25".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

void Exposition::family(std::string_view name, std::string_view help, std::string_view type) {
  name_ = name;
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::sampleStart(std::initializer_list<Label> labels) {
  text_ += name_;
  if (labels.size() == 0) {
    text_ += ' ';
    return;
  }
  // The brace opens the first label and a comma each later one: two labels read name{a="x",b="y"}
  // before the value.
  char separator = '{';
  for (const auto& [label, value] : labels) {
    text_ += separator;
    text_ += label;
    text_ += "=\"";
    appendEscaped(text_, value, true);
    text_ += '"';
    separator = ',';
  }
  text_ += "} ";
}

void Exposition::sample(double value, std::initializer_list<Label> labels) {
  sampleStart(labels);
  text_ += formatValue(value);
  text_ += '\n';
}

// Kept apart from the double overload so that counts above 2^53 keep their last digits.
void Exposition::sample(std::uint64_t value, std::initializer_list<Label> labels) {
  sampleStart(labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

}  // namespace quorvel::admin
