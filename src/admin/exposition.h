#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::admin {

using Label = std::pair<std::string_view, std::string_view>;

// Writes metrics in the Prometheus text exposition format, version 0.0.4: per family a HELP
// and a TYPE line, then its samples. Names are the caller's; help texts and label values are
// escaped here.
class Exposition {
 public:
  // Starts a family; `type` is "counter" or "gauge".
  void family(std::string_view name, std::string_view help, std::string_view type);
  // A sample of the current family.
  void sample(double value, std::initializer_list<Label> labels = {});
  void sample(std::uint64_t value, std::initializer_list<Label> labels = {});

  const std::string& text() const { return text_; }

 private:
  void sampleStart(std::initializer_list<Label> labels);
  std::string text_;
  std::string name_;
};

// A sample value as the format spells it: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string formatValue(double value);

}  // namespace quorvel::admin
