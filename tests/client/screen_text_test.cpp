/*
 * Checks how text from others is made fit for a terminal, shortened, coloured and searched for an
 * alias. Escaping turns control characters and invisible code points into visible marks, and
 * shortening includes that escaping. Colouring adds real escape sequences, so it has to come after
 * the escaping, which would otherwise show them as "^[".
 */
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

// The caret form flips bit 0x40: 0x1b becomes "[" (0x5b) and 0x7f becomes "?" (0x3f). Each byte of
// a malformed sequence gets its own U+FFFD, so a cut three-byte character with two bytes left
// gives two. Some literals are split because a hex escape would swallow a following hex digit, as
// in "\x9b" "2J".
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
      // Invisible and direction-changing code points.
      {"zero\xe2\x80\x8bwidth", "zero<U+200B>width"},
      {"mark\xe2\x80\x8f", "mark<U+200F>"},
      {"\xef\xbb\xbf" "bom", "<U+FEFF>bom"},
      {"isolate\xe2\x81\xa7x\xe2\x81\xa9", "isolate<U+2067>x<U+2069>"},
      {"arabic\xd8\x9cmark", "arabic<U+061C>mark"},
      {"word\xe2\x81\xa0joiner", "word<U+2060>joiner"},
      {"line\xe2\x80\xa8sep", "line<U+2028>sep"},
      {"soft\xc2\xad" "hyphen", "soft<U+00AD>hyphen"},
      {"a\xe2\x80\x8d" "b", "a<U+200D>b"},  // a joiner between letters hides
      // ...but holds an emoji family together.
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
      {"tag\xf3\xa0\x80\x81", "tag<U+E0001>"},
  };
  for (const Case& c : cases) EXPECT_EQ(neutralise(c.in), c.out) << c.in;
  // The explicit length keeps the zero byte, at which a plain literal would end the string.
  EXPECT_EQ(neutralise(std::string("a\0b", 3)), "a^@b");
}

TEST(ShortTextTest, NeutralisesAndCuts) {
  EXPECT_EQ(shortText("Forbidden"), "Forbidden");
  EXPECT_EQ(shortText("\x1b]52;c;aGk=\x07"), "^[]52;c;aGk=^G");
  // The limit counts bytes before the "...", so the result here has 13. A limit of 3 on two-byte
  // characters keeps one, as the second would end at byte 4.
  EXPECT_EQ(shortText(std::string(1000, 'x'), 10), "xxxxxxxxxx...");
  EXPECT_EQ(shortText(std::string(10, 'x'), 10), "xxxxxxxxxx");
  // Cut at a character boundary, never inside one.
  EXPECT_EQ(shortText("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9...");
}

TEST(DecorateTest, ColoursTheAliasStably) {
  EXPECT_EQ(decorate("ann: hi", false), "ann: hi");
  const std::string ann = decorate("ann: hi", true);
  EXPECT_TRUE(ann.starts_with("\x1b[")) << ann;
  EXPECT_TRUE(ann.ends_with("ann\x1b[0m: hi")) << ann;
  // The first five bytes cover the start of the colour sequence, which must depend on the alias
  // and not on the message.
  EXPECT_EQ(decorate("ann: other", true).substr(0, 5), ann.substr(0, 5));
  // Without an alias or a ": " separator there is nothing to colour.
  EXPECT_EQ(decorate(": no alias", true), ": no alias");
  EXPECT_EQ(decorate("no separator", true), "no separator");
}

TEST(MentionsTest, MatchesTheAliasAsAWord) {
  // Case is ignored and punctuation may touch the alias, but a letter after it makes another word.
  // An empty alias matches nothing.
  EXPECT_TRUE(mentions("bob: hi ann", "ann"));
  EXPECT_TRUE(mentions("bob: ANN, look", "ann"));
  EXPECT_TRUE(mentions("bob: @ann", "ann"));
  EXPECT_FALSE(mentions("bob: annual", "ann"));
  EXPECT_FALSE(mentions("ann: hello", "ann"));  // its own alias part doesn't count
  EXPECT_FALSE(mentions("bob: hi", ""));
}

}  // namespace
}  // namespace quorvel::client
