/*
 * Keeps one bucket of message tokens and one of byte tokens, both filling with time up to their
 * burst size. `delay` reports the wait and takes no tokens, so each send must also be reported
 * through `take`. A bucket taken below zero is a debt that later refills pay off first.
 */
#include "client/pacer.h"

#include <algorithm>
#include <cmath>

namespace quorvel::client {

Pacer::Pacer(Clock::time_point start) : last_(start) {}

void Pacer::refill(Clock::time_point now) {
  // A time that is not later changes nothing, so no span is credited twice.
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  messages_ = std::min(messageBurst, messages_ + seconds * messagesPerSecond);
  bytes_ = std::min(byteBurst, bytes_ + seconds * bytesPerSecond);
  last_ = now;
}

Pacer::Clock::duration Pacer::delay(std::size_t size, Clock::time_point now) {
  refill(now);
  const double missingMessages = std::max(0.0, 1 - messages_);
  const double missingBytes = std::max(0.0, static_cast<double>(size) - bytes_);
  // Both buckets fill at the same time, so the longer wait covers the shorter one.
  const double seconds = std::max(missingMessages / messagesPerSecond, missingBytes / bytesPerSecond);
  if (seconds <= 0) return Clock::duration::zero();
  // Rounded up, so that waiting the delay always suffices.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
         std::chrono::microseconds(1);
}

void Pacer::take(std::size_t size, Clock::time_point now) {
  refill(now);
  messages_ -= 1;
  bytes_ -= static_cast<double>(size);
}

}  // namespace quorvel::client
