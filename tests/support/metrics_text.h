#pragma once
#include <map>
#include <sstream>
#include <string>

namespace quorvel::test {

// The samples of a Prometheus text exposition, by name and labels as written
// ("quorvel_rooms", "quorvel_open_connections{transport=\"tls\"}") to their value text.
inline std::map<std::string, std::string> exposedSamples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

}  // namespace quorvel::test
