/*
 * Checks how parseRequestHead turns buffered bytes into a request head, and how bodyKind then
 * judges the body that head announces. Tables pair raw text with the expected outcome. Other tests
 * probe the size limit to the byte and feed one head in pieces, where the scan position must be
 * carried from call to call.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::http {
namespace {

ParsedHead parse(const std::string& text) {
  // Each call starts with a scan position of zero, so the whole text is searched. A head arriving
  // in pieces needs one position kept across calls instead.
  std::size_t scanned = 0;
  return parseRequestHead(text, scanned);
}

TEST(RequestParserTest, ParsesRequestLineAndHeaders) {
  std::string text = "GET /ws?room=a HTTP/1.1\r\nHost: x\r\nConnection:  Upgrade \r\nX-A: 1\r\nx-a: 2\r\n\r\nrest";
  ParsedHead p = parse(text);
  ASSERT_EQ(p.status, HeadStatus::complete);
  // The length takes in the blank line but not the 4 bytes of "rest", which belong to whatever
  // follows the head.
  EXPECT_EQ(p.length, text.size() - 4);
  EXPECT_EQ(p.head.method, "GET");
  EXPECT_EQ(p.head.target, "/ws?room=a");
  EXPECT_TRUE(p.head.atLeast11());
  // Header names match whatever their case, and the spaces around the value are trimmed. Repeated
  // headers keep their order of arrival, as the two X-A values show.
  EXPECT_EQ(p.head.get("connection"), "Upgrade");
  EXPECT_EQ(p.head.values("X-A"), (std::vector<std::string_view>{"1", "2"}));
}

TEST(RequestParserTest, OutcomesTable) {
  struct Case {
    std::string text;
    HeadStatus want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadStatus::incomplete},
      {"GET / HTTP/1.0\n\n", HeadStatus::complete},  // bare line feeds, no Host needed for 1.0
      {"GET / HTTP/1.1\r\n\r\n", HeadStatus::malformed},  // HTTP/1.1 needs Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadStatus::malformed},
      {"GET /\r\n\r\n", HeadStatus::malformed},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::malformed},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::malformed},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", HeadStatus::malformed},
      {"GET / HTTP/1.1\r\nBad Name: x\r\nHost: x\r\n\r\n", HeadStatus::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", HeadStatus::malformed},
      {"GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", HeadStatus::malformed},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", HeadStatus::badVersion},
      {"GET / FOO/1.1\r\nHost: x\r\n\r\n", HeadStatus::malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).status, c.want) << c.text;
}

TEST(RequestParserTest, HeadLimitIsOneMebibytePlus4096) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // The 4 taken off is the closing "\r\n\r\n", so the head is exactly at the limit. Taking off 3
  // below adds one byte of padding, the smallest head that is too large.
  std::string fits = head + std::string(maxHeadBytes - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), maxHeadBytes);
  EXPECT_EQ(parse(fits).status, HeadStatus::complete);
  std::string over = head + std::string(maxHeadBytes - head.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(parse(over).status, HeadStatus::tooLarge);
  // Without an end in sight, the limit is reached as soon as that many bytes are buffered.
  EXPECT_EQ(parse(head + std::string(maxHeadBytes, 'a')).status, HeadStatus::tooLarge);
}

TEST(RequestParserTest, IncrementalScanFindsEndSplitAcrossReads) {
  std::string text = "GET / HTTP/1.1\r\nHost: x\r";
  // The same position serves the three calls, while the closing "\r\n\r\n" arrives cut in two
  // places. A resumed scan that skipped the line end already buffered would never find the whole
  // sequence.
  std::size_t scanned = 0;
  EXPECT_EQ(parseRequestHead(text, scanned).status, HeadStatus::incomplete);
  text += "\n\r";
  EXPECT_EQ(parseRequestHead(text, scanned).status, HeadStatus::incomplete);
  text += "\n";
  EXPECT_EQ(parseRequestHead(text, scanned).status, HeadStatus::complete);
}

TEST(RequestParserTest, BodyKinds) {
  struct Case {
    std::string headers;
    BodyKind want;
  };
  // Repeated lengths are accepted when they agree and malformed when they differ, and a length of
  // zero counts as no body.
  const Case cases[] = {
      {"", BodyKind::none},
      {"Content-Length: 0\r\n", BodyKind::none},
      {"Content-Length: 5\r\n", BodyKind::present},
      {"Transfer-Encoding: chunked\r\n", BodyKind::present},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", BodyKind::present},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", BodyKind::malformed},
      {"Content-Length: -1\r\n", BodyKind::malformed},
      {"Content-Length: x\r\n", BodyKind::malformed},
  };
  for (const Case& c : cases) {
    // Each row brings its own line ending, so the last "\r\n" is the blank line that ends the
    // head.
    ParsedHead p = parse("POST / HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    // The head is complete even in the rows with a bad Content-Length: that value is judged by
    // bodyKind, not by the parser.
    ASSERT_EQ(p.status, HeadStatus::complete) << c.headers;
    EXPECT_EQ(bodyKind(p.head), c.want) << c.headers;
  }
}

}  // namespace
}  // namespace quorvel::http
