#pragma once
#include <time.h>

#include <cstdint>

namespace quorvel::bench {

inline int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Monotonic nanoseconds since this process first asked, the only clock the kit uses for
// latencies and pacing (small enough for the 12 hex digits a message carries).
inline int64_t nowNs() {
  static const int64_t origin = monotonicNs();
  return monotonicNs() - origin;
}

inline double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace quorvel::bench
