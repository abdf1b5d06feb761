/*
 * Exercises a limiter that hands out slots per address up to a maximum, and the function that
 * reduces a host to its key.
 */
#include "relay/admission.h"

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
  // Destroying a slot frees its place just as release() does. With b and c gone none of the two
  // places is taken, so d and e both fit.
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
      // Keeping the slots alive holds all 50 at once; dropped each round, they would free their
      // places and even a limit of 1 would pass.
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

}  // namespace
}  // namespace quorvel::relay
