#include "shell/usage.h"

#include <string>

#include "support/help_text.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

// The help text written out by hand (shared with the end-to-end tests), then the two example
// lines this build chose, so that any drift in the generated text shows.
const std::string kHelp = std::string(test::kHelpHead) +
                          "  quorvel-server --tls-cert /etc/letsencrypt/live/example.com/fullchain.pem \\\n"
                          "                 --tls-key  /etc/letsencrypt/live/example.com/privkey.pem\n";

TEST(UsageTest, HelpTextIsExact) { EXPECT_EQ(usage(), kHelp); }

TEST(UsageTest, DefaultLinesFollowTheDefaultText) {
  // A generic set shows how the padding and "default:" rules behave beyond the
  // server's own options: "true" is shown as is, empty gives no second line.
  bool on = true;
  bool off = false;
  std::int64_t count = -3;
  std::string empty;
  std::string word = "x y";
  FlagSet flags;
  flags.boolVar(on, "b", "on switch");
  flags.boolVar(off, "a", "off switch");
  flags.int64Var(count, "n", "count");
  flags.stringVar(empty, "e", "nothing");
  flags.stringVar(word, "long-name-here", "word");
  const std::string text = helpText(flags);
  const std::string blocks =
      "  --a        off switch\n"
      "             default: off\n"
      "  --b        on switch\n"
      "             default: true\n"
      "  --e        nothing\n"
      "  --long-name-here word\n"
      "             default: x y\n"
      "  --n        count\n"
      "             default: -3\n";
  EXPECT_NE(text.find("Flags:\n" + blocks + "\nRooms live"), std::string::npos) << text;
}

TEST(UsageTest, DefaultTextIsTakenAtDefinition) {
  std::int64_t limit = 10;
  FlagSet flags;
  flags.int64Var(limit, "max-per-ip", "h");
  ASSERT_EQ(flags.parse({"--max-per-ip", "3"}), FlagSet::Outcome::parsed);
  EXPECT_EQ(limit, 3);
  EXPECT_EQ(flags.flags().at("max-per-ip").defaultText, "10");
  EXPECT_NE(helpText(flags).find("default: 10\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::shell
