#pragma once
#include <chrono>
#include <optional>

namespace quorvel::relay {

// A token bucket with a real-valued content that may go below zero while a wait is pending.
// Pure: the caller passes the time (seconds on a monotonic clock) and sleeps itself.
class TokenBucket {
 public:
  TokenBucket(double rate, double capacity, double now) : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

  // Takes n tokens at once and returns how long to sleep (seconds, 0 when none) until the
  // content is back at zero; nullopt (and nothing taken) when n exceeds the capacity.
  std::optional<double> take(double n, double now);
  // Takes n tokens after the fact, whatever n: the content may sink below zero by more than
  // the capacity, and the next take() waits until it is back. For costs that must be
  // counted but must never make a wait impossible.
  void owe(double n, double now);

 private:
  void refill(double now);
  double rate_;
  double capacity_;
  double tokens_;
  double last_;
};

// The time the token buckets go by: seconds on the monotonic clock. A test may stop it at a
// time of its choosing and move it by hand, so that a rate wait lasts as long as the test
// wants (the wait itself is a real timer). Set before any session reads it.
class RateClock {
 public:
  double now() const {
    if (stopped_) return stoppedAt_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void stopAt(double seconds) {
    stopped_ = true;
    stoppedAt_ = seconds;
  }

 private:
  bool stopped_ = false;
  double stoppedAt_ = 0;
};

}  // namespace quorvel::relay
