#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::server {

// Log lines for unfinished connections closed by a time limit (head deadline, lifetime): one
// each, so that an operator sees who was cut off, but at most `perSecond` a second, so that a
// flood of slow connections cannot flood the log too. The first line after some were left out
// says how many. Thread-safe.
class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimitedLog(int perSecond) : perSecond_(perSecond) {}
  // The text to write for `message` at `now`, or empty when it is left out.
  std::string admit(std::string_view message, Clock::time_point now);

 private:
  const int perSecond_;
  std::mutex mu_;
  Clock::time_point windowStart_{};
  int inWindow_ = 0;
  std::size_t leftOut_ = 0;
};

// Writes `message` through the process's RateLimitedLog for time-limit closes
// (limits::deadlineLogLinesPerSecond).
void logTimeLimitClose(std::string_view message);

}  // namespace quorvel::server
