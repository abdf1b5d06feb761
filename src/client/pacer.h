#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/limits.h"

namespace quorvel::client {

// The server's limits per connection, which the client keeps to so that it is never
// slowed down or cut off.
using limits::byteBurst;
using limits::bytesPerSecond;
using limits::maxMessageBytes;
using limits::messageBurst;
using limits::messagesPerSecond;

// Paces sends within a message bucket and a byte bucket. Pure: the time is given.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(Clock::time_point start);

  // How long after `now` a message of `size` bytes may go without overdrawing either
  // bucket; zero when it may go now. `size` must be at most maxMessageBytes.
  Clock::duration delay(std::size_t size, Clock::time_point now);
  // Takes the tokens for `size` bytes sent at `now`; may overdraw the byte bucket (the server
  // charges the alias in front of a message after the fact, and so does this).
  void take(std::size_t size, Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  double messages_ = messageBurst;
  double bytes_ = byteBurst;
  Clock::time_point last_;
};

}  // namespace quorvel::client
