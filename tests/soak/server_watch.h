#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quorvel::soak {

// A server process's open descriptors (/proc/PID/fd) and resident memory (VmRSS of
// /proc/PID/status); ok is false when the process can't be read.
struct ProcFigures {
  bool ok = false;
  std::int64_t descriptors = 0;
  std::int64_t rssKiB = 0;
};

ProcFigures sampleProcess(pid_t pid);

// "12.3 MiB"
std::string mebibytes(std::int64_t kib);

}  // namespace quorvel::soak
