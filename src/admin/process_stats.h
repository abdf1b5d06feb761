#pragma once
#include <optional>

namespace quorvel::admin {

// What /proc tells of this process, for the standard process_* metrics. A value that could
// not be read is left empty, and its metric is left out.
struct ProcessStats {
  std::optional<double> cpuSeconds;        // user and system time
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<double> virtualBytes;
  std::optional<double> residentBytes;
  std::optional<double> openFds;
  std::optional<double> maxFds;            // the soft limit
};

ProcessStats readProcessStats();

}  // namespace quorvel::admin
