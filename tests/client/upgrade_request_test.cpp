/*
 * Checks the strings around the WebSocket handshake: the request sent, and the messages shown when
 * the server refuses or closes. They are plain functions from values to text, so no connection is
 * needed.
 */
#include "client/upgrade_request.h"

#include <gtest/gtest.h>

namespace quorvel::client {
namespace {

TEST(UpgradeRequestTest, AsksForTheRoomAliasAndMode) {
  // Percent-encoding works on UTF-8 bytes, so "ä" becomes %C3%A4. An unescaped "&" would end the
  // alias and begin another parameter. The fixed key lets the whole request be compared.
  JoinRequest join{Address{"::1", 7000}, "dev ops", "änn&co", true};
  const std::string request = upgradeRequest(join, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(request,
            "GET /ws?room=dev%20ops&alias=%C3%A4nn%26co&mode=pipe HTTP/1.1\r\n"
            "Host: [::1]:7000\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
  // An empty room and a false mode drop their parameters, but an empty alias is still sent.
  JoinRequest plain{Address{}, "", "", false};
  EXPECT_TRUE(upgradeRequest(plain, "k").starts_with("GET /ws?alias= HTTP/1.1\r\nHost: localhost:7347\r\n"));
}

TEST(UpgradeRequestTest, ExplainsRefusalsAndCloseCodes) {
  // The server's body serves as the explanation, without its final newline. An empty body (429),
  // or one that merely repeats the reason (400), gives way to built-in text.
  EXPECT_EQ(refusalText(403, "Forbidden", "this server doesn't accept pipe mode (it was started with --no-pipes)\n"),
            "the server refused the connection (403 Forbidden): this server doesn't accept pipe mode (it was started "
            "with --no-pipes)");
  EXPECT_EQ(refusalText(429, "Too Many Requests", ""),
            "the server refused the connection (429 Too Many Requests): too many connections from your address");
  EXPECT_EQ(refusalText(400, "Bad Request", "Bad Request\n"),
            "the server refused the connection (400 Bad Request): it did not accept the WebSocket handshake");
  EXPECT_EQ(closeCodeText(1009), "1009 message too large");
  EXPECT_EQ(closeCodeText(1001), "1001 going away (the server is shutting down)");
  // An unknown code is shown as its bare number.
  EXPECT_EQ(closeCodeText(4000), "4000");
  EXPECT_EQ(closeText(std::nullopt), "the server closed the connection");
  EXPECT_EQ(closeText(1001), "the server went away (1001: it is shutting down)");
  EXPECT_EQ(closeText(1012), "the server is restarting (1012)");
  EXPECT_EQ(closeText(1009), "the server closed the connection (1009 message too large)");
  // What the server says is shown inert and short.
  const std::string hostile = refusalText(503, "\x1b]0;owned\x07", "\x1b[2J" + std::string(5000, 'x'));
  // Both the reason and the body carry escapes. The caret form must survive, so dropping the
  // reason would not pass, and the size bound proves that the 5000-byte body was cut.
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos) << hostile;
  EXPECT_NE(hostile.find("^[]0;owned^G"), std::string::npos) << hostile;
  EXPECT_LT(hostile.size(), 500u);
}

}  // namespace
}  // namespace quorvel::client
