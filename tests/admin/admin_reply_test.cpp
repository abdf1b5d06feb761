/*
 * Sends raw HTTP requests to adminReply and compares the status line, headers and body of the text
 * it returns. An empty optional means that the head is still incomplete, so a test that expects an
 * answer asserts that there is one before reading it. The fixture gives each test its own Metrics
 * with one known gauge, and turns the shared readiness flag on before the test and off after it,
 * so no test inherits the state another one left.
 */
#include <gtest/gtest.h>

#include <string>

#include "admin/admin_reply.h"
#include "common/limits.h"
#include "common/readiness.h"

namespace quorvel::admin {
namespace {

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body(const std::string& reply) {
  // Without a blank line this gives an empty string; otherwise the 4 skips the blank line's own
  // \r\n\r\n.
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

class AdminReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_.addGauge("quorvel_test_gauge", "A gauge of the test.", [] { return 7.0; });
    readiness().listening = true;
  }
  void TearDown() override { readiness().listening = false; }

  std::optional<std::string> reply(std::string_view request) {
    // Starts at zero for each request, so no scan position carries over from the one before.
    std::size_t scanned = 0;
    return adminReply(request, scanned, metrics_);
  }

  Metrics metrics_;
};

TEST_F(AdminReplyTest, RoutesAndMethods) {
  // The path is judged before the method: POST /nope is a 404, POST /metrics a 405. HEAD keeps the
  // status but has no body, and a 1.0 request is answered as 1.0.
  struct Case {
    const char* request;
    const char* status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"GET /readyz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "ready\n"},
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
      {"HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /nope HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"POST /nope HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed\n"},
      {"DELETE /readyz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", nullptr},
      {"GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "ok\n"},
      {"\x16\x03\x01\x02\x05\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /healthz HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", nullptr},
  };
  for (const Case& c : cases) {
    auto r = reply(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(statusLine(*r), c.status) << c.request;
    if (c.body != nullptr) {
      EXPECT_EQ(body(*r), c.body) << c.request;
    }
  }
}

TEST_F(AdminReplyTest, MetricsCarryTheExpositionTypeAndEveryFamily) {
  auto r = reply("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  // The leading \r\n ties the match to the start of a header line.
  EXPECT_NE(r->find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(r->find("\r\nConnection: close\r\n"), std::string::npos);
  std::string text = body(*r);
  // Names that end in a space stop before the value, which depends on the process; only the test's
  // own gauge has a known one, 7.0 spelled as 7.
  for (const char* line : {"quorvel_test_gauge 7\n", "# TYPE quorvel_open_connections gauge\n",
                           "quorvel_open_connections{transport=\"tls\"} ", "quorvel_messages_received_total ",
                           "quorvel_upgrade_refusals_total{code=\"429\"} ", "process_resident_memory_bytes ",
                           "process_start_time_seconds ", "process_open_fds ", "process_max_fds ",
                           "process_cpu_seconds_total ", "process_virtual_memory_bytes "})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(AdminReplyTest, ReadinessFollowsTheProcessState) {
  readiness().listening = false;
  auto r = reply("GET /readyz HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(statusLine(*r), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(*r), "not ready\n");
}

TEST_F(AdminReplyTest, IncompleteHeadsWaitUntilTheLimit) {
  EXPECT_FALSE(reply("GET /healthz HTTP/1.1\r\nHost: a\r\n"));
  std::string huge = "GET /healthz HTTP/1.1\r\nX-Filler: " + std::string(limits::adminMaxHeadBytes, 'a');
  // Exactly the limit, still without a blank line: the head is refused here, not waited for.
  auto r = reply(std::string_view(huge).substr(0, limits::adminMaxHeadBytes));
  ASSERT_TRUE(r);
  EXPECT_EQ(statusLine(*r), "HTTP/1.1 431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace quorvel::admin
