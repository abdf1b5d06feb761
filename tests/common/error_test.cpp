/*
 * Checks errors that carry a message and possibly a cause, and the result type that holds either a
 * value or an error.
 */
#include "common/error.h"
#include "common/result.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndJoinsMessages) {
  // The joined message includes the cause's text, while the cause itself keeps its message without
  // the added context.
  Error e = Error::wrap("generating the server certificate", Error("open /x: permission denied"));
  EXPECT_EQ(e.message(), "generating the server certificate: open /x: permission denied");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "open /x: permission denied");
}

TEST(ErrorTest, FileErrorUsesLowerCaseSystemReason) {
  // The exact reason text is compared, so this depends on the system's wording apart from its
  // case.
  Error e = fileError("open", "/nope/server.key", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.message(), "open /nope/server.key: no such file or directory");
  Error p = fileError("mkdir", "/a", std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(p.message(), "mkdir /a: not a directory");
}

TEST(ResultTest, HoldsValueOrError) {
  // Values and errors both convert implicitly, and a default Result<void> means success.
  Result<int> ok = 3;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "boom");
  Result<void> fine;
  EXPECT_TRUE(fine);
}

}  // namespace
}  // namespace quorvel
