#include "relay/rate.h"

#include <gtest/gtest.h>

#include "common/limits.h"

namespace quorvel::relay {
namespace {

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
