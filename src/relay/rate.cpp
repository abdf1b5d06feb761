/*
 * Charges a bucket that refills lazily, from the time passed since its last refill.
 */
#include "relay/rate.h"

#include <algorithm>

namespace quorvel::relay {

void TokenBucket::refill(double now) {
  if (now > last_) {
    tokens_ = std::min(capacity_, tokens_ + (now - last_) * rate_);
    last_ = now;
  }
}

std::optional<double> TokenBucket::take(double n, double now) {
  if (n > capacity_) return std::nullopt;
  refill(now);
  tokens_ -= n;
  // At rate 10, a content of -5 gives a wait of 0.5 s.
  return tokens_ < 0 ? -tokens_ / rate_ : 0.0;
}

void TokenBucket::owe(double n, double now) {
  refill(now);
  tokens_ -= n;
}

}  // namespace quorvel::relay
