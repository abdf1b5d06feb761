/*
 * Checks the decoding of one UTF-8 character and the validation of whole strings against the same
 * table.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

struct Case {
  std::string bytes;
  char32_t codePoint;
  std::size_t length;  // 0: invalid
};

// Overlong forms are refused even though their bits give a character: C0 AF would yield 0x2F, a
// slash, which has a one-byte form.
TEST(Utf8Test, DecodesShortestFormsOnly) {
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001f600', 4},
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x82", 0, 0},          // truncated
      {"\x80", 0, 0},              // continuation without a lead
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    const Utf8Char got = decodeUtf8(c.bytes);
    EXPECT_EQ(got.length, c.length) << c.bytes;
    // A length of 0 marks failure, and the code point is then not compared.
    if (c.length != 0) {
      EXPECT_EQ(got.codePoint, c.codePoint) << c.bytes;
    }
    // Each row holds a single character at most, so both functions must agree.
    EXPECT_EQ(validUtf8(c.bytes), c.length != 0) << c.bytes;
  }
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("caf\xc3\xa9 \xe2\x82\xac"));
  EXPECT_FALSE(validUtf8("caf\xc3"));
}

}  // namespace
}  // namespace quorvel
