/*
 * Checks which version is reported: the build's own first, then the module's, then "dev".
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace quorvel::version {
namespace {

TEST(VersionTest, FallBackRule) {
  struct Case { const char* build; const char* module; const char* want; };
  for (const Case& c : {Case{"v0.1.0", "v9", "v0.1.0"}, Case{"", "v1.2.3", "v1.2.3"}, Case{"", "(devel)", "dev"},
                        Case{"", "", "dev"}}) {
    // "(devel)" counts as no version, just like an empty string.
    EXPECT_EQ(choose(c.build, c.module), c.want) << c.build << "|" << c.module;
  }
  EXPECT_EQ(String(), "v0.1.0");
}

}  // namespace
}  // namespace quorvel::version
