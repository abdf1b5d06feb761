#include "client/pacer.h"

#include <gtest/gtest.h>

namespace quorvel::client {
namespace {

using namespace std::chrono_literals;

// Sends as soon as the pacer allows, on a simulated clock; returns when the last went.
Pacer::Clock::duration sendAll(std::size_t count, std::size_t size) {
  const Pacer::Clock::time_point start{};
  Pacer pacer(start);
  Pacer::Clock::time_point now = start;
  for (std::size_t i = 0; i < count; ++i) {
    now += pacer.delay(size, now);
    EXPECT_EQ(pacer.delay(size, now), Pacer::Clock::duration::zero());
    pacer.take(size, now);
  }
  return now - start;
}

TEST(PacerTest, KeepsToTheMessageRate) {
  EXPECT_EQ(sendAll(20, 10), 0s);  // the burst goes at once
  const auto hundred = sendAll(100, 10);
  EXPECT_GE(hundred, 16s);  // 80 more at 5 per second
  EXPECT_LE(hundred, 16s + 1ms);
}

TEST(PacerTest, KeepsToTheByteRate) {
  EXPECT_EQ(sendAll(1, maxMessageBytes), 0s);
  const auto three = sendAll(3, maxMessageBytes);  // 2 MiB more at 256 KiB per second
  EXPECT_GE(three, 8s);
  EXPECT_LE(three, 8s + 1ms);
}

TEST(PacerTest, RefillsWhileIdleUpToTheBurst) {
  const Pacer::Clock::time_point start{};
  Pacer pacer(start);
  for (int i = 0; i < 20; ++i) pacer.take(1, start);
  EXPECT_GT(pacer.delay(1, start), 0s);
  EXPECT_EQ(pacer.delay(1, start + 200ms), 0s);
  const auto later = start + 1h;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(pacer.delay(1, later), 0s);
    pacer.take(1, later);
  }
  EXPECT_GT(pacer.delay(1, later), 0s);
}

}  // namespace
}  // namespace quorvel::client
