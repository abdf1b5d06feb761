/*
 * Checks the timestamp before each log line and the way a fatal message ends the process.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace quorvel::log {
namespace {

TEST(LogTest, PrefixIsLocalDateAndTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  char buf[32];
  // The returned length, 20 here with the trailing space, bounds the text in buf.
  auto n = formatPrefix(buf, 1781224496);  // 2026-06-12 00:34:56 UTC
  EXPECT_EQ(std::string(buf, n), "2026/06/12 00:34:56 ");
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no DST
  ::tzset();
  n = formatPrefix(buf, 1781224496);
  EXPECT_EQ(std::string(buf, n), "2026/06/12 06:04:56 ");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogTest, FatalWritesOneLineAndExitsWithStatusOne) {
  // The exit happens in a child process, so the test run survives it.
  EXPECT_EXIT(fatal("listen tcp: boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp: boom\n$");
}

}  // namespace
}  // namespace quorvel::log
