/*
 * Checks how an HTTP reply to a WebSocket upgrade is read, whether partial, complete, foreign or
 * too long, and the exact text of the request that asks for it.
 */
#include "wire/handshake.h"

#include <gtest/gtest.h>

namespace quorvel::wire {
namespace {

TEST(HandshakeTest, ReadsReplyHeads) {
  Result<std::optional<ReplyHead>> partial = parseReplyHead("HTTP/1.1 101 Switching");
  ASSERT_TRUE(partial);
  // An unfinished head is a success without a value, so a caller can tell it from a bad reply.
  EXPECT_FALSE(*partial);

  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nsec-websocket-accept:  abc= \r\n\r\nFRAMES";
  Result<std::optional<ReplyHead>> head = parseReplyHead(reply);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->status, 101);
  // The header name is in lower case and the value has spaces around it; neither may matter.
  EXPECT_EQ((*head)->accept, "abc=");
  // headLength includes the blank line, so what follows it is the first frame data.
  EXPECT_EQ(reply.substr((*head)->headLength), "FRAMES");

  head = parseReplyHead("HTTP/1.1 429 Too Many Requests\r\nContent-Length: 39\r\n\r\n");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->status, 429);
  EXPECT_EQ((*head)->reasonPhrase, "Too Many Requests");
  EXPECT_EQ((*head)->contentLength, 39u);

  // Refused at once, although no line has ended yet.
  EXPECT_FALSE(parseReplyHead("\x16\x03\x01\x02\x05 binary"));
  // Past the bound a head is refused, ended or not.
  const std::string huge = "HTTP/1.1 101 OK\r\nX: " + std::string(replyHeadLimit, 'x');
  EXPECT_FALSE(parseReplyHead(huge));
  EXPECT_FALSE(parseReplyHead(huge + "\r\n\r\n"));
}

TEST(HandshakeTest, AsksForTheUpgrade) {
  EXPECT_EQ(upgradeRequest("/ws?alias=a", "127.0.0.1:7", "k=="),
            "GET /ws?alias=a HTTP/1.1\r\nHost: 127.0.0.1:7\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: k==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // Sixteen bytes in base64 take 24 characters, padding included.
  EXPECT_EQ(randomHandshakeKey().size(), 24u);
  EXPECT_NE(randomHandshakeKey(), randomHandshakeKey());
}

}  // namespace
}  // namespace quorvel::wire
