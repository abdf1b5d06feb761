/*
 * Admits messages against a fixed one-second window, with the window and the count of dropped
 * lines guarded by one mutex.
 */
#include "server/close_log.h"

#include "common/limits.h"
#include "common/log.h"

namespace quorvel::server {

std::string RateLimitedLog::admit(std::string_view message, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The first message a second or more after the window opened starts a new one; leftOut_ is kept
  // for the next admitted line.
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= perSecond_) {
    ++leftOut_;
    return {};
  }
  ++inWindow_;
  std::string text(message);
  if (leftOut_ > 0) {
    text += " (" + std::to_string(leftOut_) + " more such closes not logged)";
    leftOut_ = 0;
  }
  return text;
}

void logTimeLimitClose(std::string_view message) {
  static RateLimitedLog log(limits::deadlineLogLinesPerSecond);
  std::string text = log.admit(message, RateLimitedLog::Clock::now());
  if (!text.empty()) log::line(text);
}

}  // namespace quorvel::server
