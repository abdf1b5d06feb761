#include "shell/usage.h"

#include <fstream>
#include <sstream>
#include <string>

#include "common/limits.h"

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

namespace quorvel::shell {
namespace {

std::string readme() {
  std::ifstream in(QUORVEL_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string whole(double value) { return std::to_string(static_cast<long long>(value)); }

// `text` with every run of spaces and line feeds as one space, so that a phrase is found
// wherever the prose wraps.
std::string flowed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The README states the limits in prose and in the options table; both must follow the
// values the server runs with.
TEST(UsageTest, ReadmeStatesTheLimitsInForce) {
  std::string text = flowed(readme());
  ASSERT_FALSE(text.empty()) << "README.md not found";
  const std::string rates = whole(limits::messagesPerSecond) + " messages a second per connection (bursts of " +
                            whole(limits::messageBurst) + "),\n" + whole(limits::bytesPerSecond / 1024) +
                            " KiB a second (bursts of " + std::to_string(limits::maxMessageBytes / 1048576) +
                            " MiB), and messages of at most " + std::to_string(limits::maxMessageBytes / 1048576) +
                            " MiB";
  EXPECT_NE(text.find(flowed(rates)), std::string::npos) << "expected in README.md: " << rates;
  const std::string perIP = "per client address (" + std::to_string(limits::defaultMaxPerIP) + " by default)";
  EXPECT_NE(text.find(perIP), std::string::npos) << "expected in README.md: " << perIP;
  const std::string row = "| `--max-per-ip n` | `" + std::to_string(limits::defaultMaxPerIP) + "` |";
  EXPECT_NE(text.find(row), std::string::npos) << "expected in README.md: " << row;
  const std::string unfinished[] = {
      "complete within " + std::to_string(limits::headDeadline.count()) + " seconds",
      "at most\n" + std::to_string(limits::maxUnfinishedPerAddress) + " such connections",
      "at most " + std::to_string(limits::maxUnfinishedBytes / 1048576) + " MiB",
      "closed " + std::to_string(limits::unfinishedLifetime.count()) + " seconds after it\nwas accepted",
      "at most " + std::to_string(limits::deadlineLogLinesPerSecond) + " lines a second",
      "about " + std::to_string(limits::unfinishedConnectionBytes / 1024) + " KiB and " +
          std::to_string(limits::pendingHandshakeBytes / 1024) + " KiB",
      "an IPv6 client counted by its /64",
      "within that budget plus " + std::to_string(limits::unfinishedOverhead / 1048576) + " MiB",
  };
  for (const std::string& phrase : unfinished)
    EXPECT_NE(text.find(flowed(phrase)), std::string::npos) << "expected in README.md: " << phrase;
  const std::string admin[] = {
      "request heads are limited to " + std::to_string(limits::adminMaxHeadBytes / 1024) + " KiB",
      "each request and its reply to " + std::to_string(limits::adminDeadline.count()) + " s",
      "most " + std::to_string(limits::adminMaxConnections) + " admin connections",
      "must arrive within " + std::to_string(limits::adminHeadDeadline.count()) + " s",
      "at most " + std::to_string(limits::adminMaxPerAddress) + " of them\nfrom one address",
  };
  for (const std::string& phrase : admin)
    EXPECT_NE(text.find(flowed(phrase)), std::string::npos) << "expected in README.md: " << phrase;
}

}  // namespace
}  // namespace quorvel::shell
