/*
 * Checks the exact bytes serialize produces for plain-text error replies, and the rule by which
 * keepAlive decides whether a connection persists. Heads made by request() feed both, since the
 * request's version and method shape the status line, the Connection header and the presence of a
 * body. Date is masked before a whole reply is compared.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorvel::http {
namespace {

RequestHead request(const char* method, int minor, std::vector<Header> headers = {}) {
  RequestHead h;
  h.method = method;
  h.target = "/";
  h.versionMinor = minor;
  h.headers = std::move(headers);
  return h;
}

// The Date value changes; everything else is fixed.
std::string withoutDate(std::string text) {
  // The pattern stops at the carriage return, so one header line is masked and its neighbours are
  // still compared byte for byte.
  return std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

TEST(ReplyTest, PlainTextErrorHasSortedHeadersThenDateAndLength) {
  Reply r = plainTextError(403, "Forbidden", {{"Sec-Websocket-Version", "13"}});
  EXPECT_EQ(withoutDate(serialize(r, request("GET", 1), false)),
            "HTTP/1.1 403 Forbidden\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Sec-Websocket-Version: 13\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: *\r\n"
            "Content-Length: 10\r\n"
            "\r\n"
            "Forbidden\n");
}

TEST(ReplyTest, ConnectionHeaderFollowsVersionAndPersistence) {
  Reply r = plainTextError(404, "404 page not found");
  std::string closing11 = serialize(r, request("GET", 1), true);
  EXPECT_NE(closing11.find("\r\nConnection: close\r\n"), std::string::npos);
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(closing11.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  std::string keep10 = serialize(r, request("GET", 0), false);
  EXPECT_EQ(keep10.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(keep10.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  std::string head = serialize(r, request("HEAD", 1), false);
  // The text has 18 characters and the reply adds a line feed, so 19 is announced even though HEAD
  // gets no body.
  EXPECT_NE(head.find("Content-Length: 19\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");  // no body for HEAD
}

TEST(ReplyTest, KeepAliveRules) {
  EXPECT_TRUE(keepAlive(request("GET", 1)));
  EXPECT_FALSE(keepAlive(request("GET", 1, {{"Connection", "Close"}})));
  EXPECT_FALSE(keepAlive(request("GET", 0)));
  EXPECT_TRUE(keepAlive(request("GET", 0, {{"Connection", "keep-alive"}})));
  EXPECT_FALSE(keepAlive(request("GET", 1, {{"Connection", "upgrade, close"}})));
}

}  // namespace
}  // namespace quorvel::http
