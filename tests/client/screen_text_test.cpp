#include "client/screen_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::client {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(NeutraliseTest, ShowsControlsAndBadBytesVisibly) {
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"\x1b[31mred\x1b[0m", "^[[31mred^[[0m"},
      {"title\x1b]0;owned\x07", "title^[]0;owned^G"},
      {"cr\rhides", "cr^Mhides"},
      {"line\nfeed", "line^Jfeed"},
      {"del\x7f", "del^?"},
      {"csi\xc2\x9b" "2J", "csi^[[2J"},  // U+009B, the one-character CSI
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"rtl\xe2\x80\xae" "txt", "rtl<U+202E>txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(neutralise(c.in), c.out) << c.in;
  EXPECT_EQ(neutralise(std::string("a\0b", 3)), "a^@b");
}

TEST(DecorateTest, ColoursTheAliasStably) {
  EXPECT_EQ(decorate("ann: hi", false), "ann: hi");
  const std::string ann = decorate("ann: hi", true);
  EXPECT_TRUE(ann.starts_with("\x1b[")) << ann;
  EXPECT_TRUE(ann.ends_with("ann\x1b[0m: hi")) << ann;
  EXPECT_EQ(decorate("ann: other", true).substr(0, 5), ann.substr(0, 5));
  EXPECT_EQ(decorate(": no alias", true), ": no alias");
  EXPECT_EQ(decorate("no separator", true), "no separator");
}

TEST(MentionsTest, MatchesTheAliasAsAWord) {
  EXPECT_TRUE(mentions("bob: hi ann", "ann"));
  EXPECT_TRUE(mentions("bob: ANN, look", "ann"));
  EXPECT_TRUE(mentions("bob: @ann", "ann"));
  EXPECT_FALSE(mentions("bob: annual", "ann"));
  EXPECT_FALSE(mentions("ann: hello", "ann"));  // its own alias part doesn't count
  EXPECT_FALSE(mentions("bob: hi", ""));
}

}  // namespace
}  // namespace quorvel::client
