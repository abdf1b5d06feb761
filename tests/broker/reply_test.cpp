/*
 * Feeds RESP bytes to ReplyReader in pieces and checks the replies that next hands out, then
 * checks the exact bytes appendCommand writes. Replies are taken in two steps: feed, and then next
 * until it has none. A fault in the input comes back as a failed result, not as an exception.
 */
#include "broker/reply.h"

#include <gtest/gtest.h>

#include "broker/command.h"

namespace quorvel::broker {
namespace {

// Every reply in `bytes`, fed in pieces of `step` bytes.
std::vector<Reply> readAll(std::string_view bytes, std::size_t step) {
  ReplyReader reader;
  std::vector<Reply> out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    EXPECT_TRUE(reader.feed(bytes.substr(at, step)));
    // One piece can complete several replies or none: a success without a value means that more
    // bytes are needed.
    for (;;) {
      auto next = reader.next();
      EXPECT_TRUE(next) << next.error().message();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(ReplyTest, ReadsEveryKindWhateverThePieces) {
  // Holds a NUL and a CRLF, so just the $9 before it tells where it ends.
  const std::string payload("bin\0ary\r\n", 9);
  const std::string bytes = "+OK\r\n-ERR no\r\n:42\r\n$-1\r\n*3\r\n$7\r\nmessage\r\n$3\r\nq:x\r\n$9\r\n" + payload +
                            "\r\n*2\r\n*1\r\n:1\r\n*0\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
    auto replies = readAll(bytes, step);
    // Four simple replies and two arrays: nested elements don't count at the top.
    ASSERT_EQ(replies.size(), 6u) << step;
    EXPECT_EQ(replies[0].kind, Reply::Kind::status);
    EXPECT_EQ(replies[0].text, "OK");
    EXPECT_EQ(replies[1].kind, Reply::Kind::error);
    EXPECT_EQ(replies[1].text, "ERR no");
    EXPECT_EQ(replies[2].kind, Reply::Kind::integer);
    EXPECT_EQ(replies[2].integer, 42);
    EXPECT_EQ(replies[3].kind, Reply::Kind::nil);
    ASSERT_TRUE(replies[4].isArray(3));
    EXPECT_EQ(*replies[4].stringAt(0), "message");
    EXPECT_EQ(*replies[4].stringAt(1), "q:x");
    EXPECT_EQ(*replies[4].stringAt(2), payload);
    ASSERT_TRUE(replies[5].isArray(2));
    ASSERT_TRUE(replies[5].elements[0].isArray(1));
    EXPECT_EQ(replies[5].elements[0].elements[0].integer, 1);
    EXPECT_TRUE(replies[5].elements[1].isArray(0));
    // The element is an array, not a string.
    EXPECT_EQ(replies[5].stringAt(0), nullptr);
  }
}

TEST(ReplyTest, FaultsAreValuesAndStay) {
  for (std::string_view bad : {"?what\r\n", "*2000\r\n", "*-5\r\n"}) {
    ReplyReader reader;
    ASSERT_TRUE(reader.feed(bad));
    auto next = reader.next();
    EXPECT_FALSE(next) << bad;
    // Even a well-formed reply is refused after a fault.
    EXPECT_FALSE(reader.feed("+OK\r\n")) << bad;
  }
  ReplyReader reader;
  std::string big(ReplyReader::maxBuffered + 1, 'x');
  EXPECT_FALSE(reader.feed(big));
}

TEST(ReplyTest, CommandsAreBinarySafe) {
  std::string out;
  appendCommand(out, {"PUBLISH", "q:x", std::string_view("a\0\r\nb", 5)});
  EXPECT_EQ(out, std::string("*3\r\n$7\r\nPUBLISH\r\n$3\r\nq:x\r\n$5\r\na\0\r\nb\r\n", 37));
}

}  // namespace
}  // namespace quorvel::broker
