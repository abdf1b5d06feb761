#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::bench {

// The result of one scenario run: named numbers and texts, printed as one JSON object
// (for bench/run.sh) and as aligned lines for a person.
class Report {
 public:
  void set(std::string_view key, double value);
  void set(std::string_view key, std::string_view text);
  std::string json() const;
  std::string text() const;

 private:
  struct Field {
    std::string key;
    std::string value;  // already JSON-encoded
    bool isText = false;
  };
  void put(std::string_view key, std::string value, bool isText);
  std::vector<Field> fields_;
};

}  // namespace quorvel::bench
