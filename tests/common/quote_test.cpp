#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(QuoteTest, EscapesLikeTheQuotedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"local", "\"local\""},
      {"a b~", "\"a b~\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"'", "\"'\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\x01\x1b\x1f\x7f", "\"\\x01\\x1b\\x1f\\x7f\""},
      // invalid UTF-8: every stray byte on its own
      {"\xff", "\"\\xff\""},
      {"a\x80z", "\"a\\x80z\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},            // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},            // overlong slash
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},   // surrogate U+D800
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      // printable non-ASCII stays as it is
      {"\xc3\xa9", "\"\xc3\xa9\""},              // é
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},      // 中
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // 😀
      {"\xc2\xb7", "\"\xc2\xb7\""},              // middle dot
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // U+FFFD itself, validly encoded
      // valid but not printable
      {"\xc2\x85", "\"\\u0085\""},               // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},               // no-break space
      {"\xc2\xad", "\"\\u00ad\""},               // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},           // zero width space
      {"\xe2\x80\xa8", "\"\\u2028\""},           // line separator
      {"\xe2\x80\xae", "\"\\u202e\""},           // right-to-left override
      {"\xe3\x80\x80", "\"\\u3000\""},           // ideographic space
      {"\xef\xbb\xbf", "\"\\ufeff\""},           // byte-order mark
      {"\xef\xbf\xbe", "\"\\ufffe\""},           // noncharacter
      {"\xee\x80\x80", "\"\\ue000\""},           // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},   // language tag
      {"\xf0\x9f\xbf\xbf", "\"\\U0001ffff\""},   // plane-1 noncharacter
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},   // last code point
      {"x\xc2\xa0y\n", "\"x\\u00a0y\\n\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quote(text), want) << want;
}

}  // namespace
}  // namespace quorvel
