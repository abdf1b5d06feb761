/*
 * Runs parseAddress over tables of address texts: accepted ones are compared field by field, along
 * with the form that hides the password, and refused ones by a part of their error message.
 */
#include "broker/address.h"

#include <gtest/gtest.h>

namespace quorvel::broker {
namespace {

TEST(AddressTest, ReadsTheFormsOfRedisAddresses) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
    const char* redacted;
  };
  const Case cases[] = {
      {"127.0.0.1:6380", "127.0.0.1", 6380, "", "", 0, "redis://127.0.0.1:6380"},
      {"[::1]:7000", "::1", 7000, "", "", 0, "redis://[::1]:7000"},
      {"redis://cache.internal", "cache.internal", 6379, "", "", 0, "redis://cache.internal:6379"},
      {"redis://h:1/3", "h", 1, "", "", 3, "redis://h:1/3"},
      {"redis://:pw@h:2", "h", 2, "", "pw", 0, "redis://:xxxxx@h:2"},
      {"redis://pw@h:2", "h", 2, "", "pw", 0, "redis://:xxxxx@h:2"},
      {"redis://app:p%40ss:w@h:3/0", "h", 3, "app", "p@ss:w", 0, "redis://app:xxxxx@h:3"},
      {"redis://a:b@c@h:4", "h", 4, "a", "b@c", 0, "redis://a:xxxxx@h:4"},
  };
  for (const Case& c : cases) {
    auto a = parseAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->user, c.user) << c.text;
    EXPECT_EQ(a->password, c.password) << c.text;
    EXPECT_EQ(a->db, c.db) << c.text;
    EXPECT_EQ(a->redacted(), c.redacted) << c.text;
  }
}

TEST(AddressTest, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A bare host needs its port, and ports outside 1 to 65535 are refused. An IPv6 host without
  // brackets is refused because its own colons hide where the port starts.
  const Case cases[] = {
      {"rediss://h:6379", "rediss:// (Redis over TLS) is not supported"},
      {"http://h:1", "unknown scheme"},
      {"h", "missing port"},
      {":6379", "missing host"},
      {"h:0", "invalid port"},
      {"h:70000", "invalid port"},
      {"::1:6379", "brackets"},
      {"redis://h:1/x", "invalid database number"},
      {"redis://:p%4@h:1", "bad %-escape"},
  };
  for (const Case& c : cases) {
    auto a = parseAddress(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_NE(a.error().message().find(c.message), std::string::npos) << c.text << ": " << a.error().message();
  }
}

}  // namespace
}  // namespace quorvel::broker
