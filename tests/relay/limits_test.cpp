#include "relay/limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::relay {
namespace {

TEST(AddressLimiterTest, RefusesAtTheLimitAndFreesOnRelease) {
  AddressLimiter limiter(2);
  auto a = limiter.acquireIP("10.0.0.1");
  auto b = limiter.acquireIP("10.0.0.1");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limiter.acquireIP("10.0.0.1"));
  EXPECT_TRUE(limiter.acquireIP("::1"));  // other addresses have their own count
  a->release();
  a->release();  // a second release changes nothing
  auto c = limiter.acquireIP("10.0.0.1");
  EXPECT_TRUE(c);
  EXPECT_FALSE(limiter.acquireIP("10.0.0.1"));  // only one slot came back
  b.reset();
  c.reset();
  auto d = limiter.acquireIP("10.0.0.1"), e = limiter.acquireIP("10.0.0.1");
  EXPECT_TRUE(d && e);
}

TEST(AddressLimiterTest, ZeroOrLessMeansNoLimit) {
  for (std::int64_t max : {0, -5}) {
    AddressLimiter limiter(max);
    std::vector<AddressLimiter::Slot> slots;
    for (int i = 0; i < 50; ++i) {
      auto s = limiter.acquireIP("h");
      ASSERT_TRUE(s);
      slots.push_back(std::move(*s));
    }
  }
}

TEST(AddressLimiterTest, KeysAreIPv4AddressesAndIPv6Slash64s) {
  struct Case {
    std::string_view host, key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // IPv4-mapped counts as IPv4
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(addressLimitKey(c.host), c.key) << c.host;
}

TEST(TokenBucketTest, MessageBucketBurstThenRate) {
  TokenBucket bucket(limits::messagesPerSecond, limits::messageBurst, 100.0);
  // 25 messages at once: 20 pass, then one every 200 ms.
  for (int i = 0; i < 20; ++i) EXPECT_DOUBLE_EQ(*bucket.take(1, 100.0), 0.0) << i;
  for (int i = 1; i <= 5; ++i) EXPECT_NEAR(*bucket.take(1, 100.0), 0.2 * i, 1e-9) << i;
}

TEST(TokenBucketTest, RefillsAtRateUpToCapacity) {
  TokenBucket bucket(limits::bytesPerSecond, limits::byteBurst, 0.0);
  EXPECT_DOUBLE_EQ(*bucket.take(limits::maxMessageBytes, 0.0), 0.0);
  // A second full-size message right after waits 4 seconds.
  EXPECT_NEAR(*bucket.take(limits::maxMessageBytes, 0.0), 4.0, 1e-9);
  // After a long pause the bucket is full again, never fuller.
  EXPECT_DOUBLE_EQ(*bucket.take(limits::maxMessageBytes, 1000.0), 0.0);
  EXPECT_NEAR(*bucket.take(1, 1000.0), 1.0 / limits::bytesPerSecond, 1e-12);
}

TEST(TokenBucketTest, WhatIsOwedDelaysTheNextTakeAndMayExceedTheCapacity) {
  TokenBucket bucket(limits::bytesPerSecond, limits::byteBurst, 0.0);
  EXPECT_DOUBLE_EQ(*bucket.take(0, 0.0), 0.0);
  bucket.owe(2 * limits::byteBurst, 0.0);  // more than the bucket ever holds
  // A megabyte below zero: the next take waits four seconds for the refill.
  EXPECT_NEAR(*bucket.take(0, 0.0), 4.0, 1e-9);
  EXPECT_NEAR(*bucket.take(0, 3.0), 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(*bucket.take(0, 4.0), 0.0);
}

TEST(TokenBucketTest, MoreThanCapacityFailsWithoutTaking) {
  TokenBucket bucket(limits::messagesPerSecond, limits::messageBurst, 0.0);
  EXPECT_FALSE(bucket.take(21, 0.0));
  EXPECT_DOUBLE_EQ(*bucket.take(20, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(*bucket.take(0, 0.0), 0.0);
}

}  // namespace
}  // namespace quorvel::relay
