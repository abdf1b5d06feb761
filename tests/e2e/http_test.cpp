// The HTTP rules around the one endpoint: 404, redirects, "*", persistent
// connections, the request head limit, malformed requests and request bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/server_test.h"

namespace quorvel::test {
namespace {

using ::testing::UnorderedElementsAre;

class HttpTest : public ServerTest {
 protected:
  void SetUp() override {
    startServer();
    ASSERT_TRUE(server_);
  }

  RawClient connect() {
    auto client = RawClient::connect(server_->port());
    EXPECT_TRUE(client) << client.error().message();
    return std::move(*client);
  }

  // Sends one request on a new connection and returns the answer.
  HttpResponse exchange(const std::string& request, RawClient* keep = nullptr) {
    RawClient client = connect();
    EXPECT_TRUE(client.send(request));
    auto response = client.readResponse();
    EXPECT_TRUE(response) << response.error().message();
    if (keep != nullptr) *keep = std::move(client);
    return response ? *response : HttpResponse{};
  }

};

// The 404 answer; a server that closes the connection after it may say so.
void expectNotFound(const HttpResponse& r, bool closing = false) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Content-Length"), "19");
  std::vector<std::string> names = r.headerNames();
  if (closing && r.header("Connection") == "close") std::erase(names, "Connection");
  EXPECT_THAT(names, UnorderedElementsAre("Content-Type", "X-Content-Type-Options", "Date", "Content-Length"))
      << r.head;
}

TEST_F(HttpTest, OtherPathsAnswerNotFound) {
  for (const std::string target : {"/", "/ws/", "/WS", "/wsx", "/other/path?room=a"}) {
    SCOPED_TRACE(target);
    for (const std::string method : {"GET", "DELETE"}) {
      expectNotFound(exchange(method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
  }
}

TEST_F(HttpTest, UncleanPathsRedirectToTheCleanPathWithTheQuery) {
  struct Case {
    std::string target;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{{"//ws?room=a", "/ws?room=a"},
                                         {"/./ws", "/ws"},
                                         {"/x/../ws?alias=b&room=c", "/ws?alias=b&room=c"},
                                         {"/a//b", "/a/b"}}) {
    SCOPED_TRACE(c.target);
    HttpResponse r = exchange("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

TEST_F(HttpTest, AsteriskTargetIsBadRequestAndCloses) {
  RawClient client;
  HttpResponse r = exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", &client);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Connection"), "close");
  auto rest = client.readUntilClosed();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "");
}

TEST_F(HttpTest, Http11ConnectionsPersist) {
  RawClient client = connect();
  // One request, then two in a single write: all three answered in order.
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = client.readResponse();
  ASSERT_TRUE(first) << first.error().message();
  expectNotFound(*first);
  ASSERT_TRUE(client.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET //ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = client.readResponse();
  ASSERT_TRUE(second) << second.error().message();
  expectNotFound(*second);
  auto third = client.readResponse();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->status, 307);
  EXPECT_TRUE(client.quietFor(milliseconds(300)));
}

TEST_F(HttpTest, Http10ClosesUnlessKeepAlive) {
  {
    RawClient client = connect();
    ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
    auto r = client.readResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    auto rest = client.readUntilClosed();
    EXPECT_TRUE(rest) << rest.error().message();
  }
  {
    RawClient client = connect();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto r = client.readResponse();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(r->body, "404 page not found\n");
    }
  }
}

TEST_F(HttpTest, RequestHeadUpToTheLimitIsServed) {
  RawClient client = connect();
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  request.append(1048576 - request.size() - 4, 'a');
  request += "\r\n\r\n";
  ASSERT_EQ(request.size(), 1048576u);
  ASSERT_TRUE(client.send(request));
  auto r = client.readResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
}

TEST_F(HttpTest, RequestHeadOverTheLimitIs431AndCloses) {
  RawClient client = connect();
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Many ordinary header lines, 1 MiB + 8 KiB in all: over 1 MiB + 4096 however it's counted.
  while (request.size() < 1048576 + 8192) request += "X-Fill: " + std::string(90, 'b') + "\r\n";
  request += "\r\n";
  (void)client.send(request);  // the server may stop reading once it has seen enough
  auto r = client.readResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(client.readUntilClosed());
}

TEST_F(HttpTest, MalformedRequestsAre400AndClose) {
  for (const std::string& request : {std::string("GARBAGE\r\n\r\n"),
                                     std::string("GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n"),
                                     std::string("GET / HTTP/9.9x\r\n\r\n"),
                                     std::string("GET / HTTP/1.1\r\nContent-Length: nope\r\n\r\n")}) {
    SCOPED_TRACE(request);
    RawClient client;
    HttpResponse r = exchange(request, &client);
    EXPECT_EQ(r.status, 400);
    auto rest = client.readUntilClosed();
    EXPECT_TRUE(rest) << rest.error().message();
  }
}

// A body that looks like a request must never be answered as one: here it
// would be a plain GET of /ws, which answers 400.
TEST_F(HttpTest, RequestBodyIsNeverReadAsTheNextRequest) {
  const std::string inner = "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", inner.size());
  const std::vector<std::string> bodies = {
      "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner,
      "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + inner + "\r\n0\r\n\r\n",
  };
  for (const std::string& framing : bodies) {
    SCOPED_TRACE(framing);
    RawClient client = connect();
    ASSERT_TRUE(client.send("POST /other HTTP/1.1\r\nHost: x\r\n" + framing + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = client.readResponse();
    ASSERT_TRUE(first) << first.error().message();
    expectNotFound(*first, true);
    // Either the connection is closed, or the next answer is the one for /next.
    auto second = client.readResponse();
    if (second) {
      expectNotFound(*second);
      EXPECT_TRUE(client.quietFor(milliseconds(300)));
    }
  }
}

// Out of descriptors, accepting fails: the server says so, retries with a growing delay, and
// serves the connection that waited once a descriptor is free again.
TEST_F(HttpTest, AcceptFailuresAreLoggedAndRetried) {
  expectNotFound(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));  // everything lazy is set up
  // Descriptors are numbered lowest free first, below the limit: leave exactly one free,
  // once the first connection's descriptor is closed (only the listening socket is left).
  std::set<int> open;
  for (int attempt = 0; attempt < 100; ++attempt) {
    open.clear();
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/fd")) {
      open.insert(std::stoi(entry.path().filename().string()));
      std::error_code ec;
      sockets += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:");
    }
    if (sockets == 1) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  int lastFree = 0;
  while (open.contains(lastFree)) ++lastFree;
  int limitFd = lastFree + 1;
  while (open.contains(limitFd)) ++limitFd;
  rlimit limit{};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(limitFd);
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  RawClient held;
  expectNotFound(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", &held));  // takes the last descriptor
  RawClient waiting = connect();
  ASSERT_TRUE(waiting.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server_->port()) +
                             ": accept4: too many open files; retrying in ";
  for (const std::string delay : {"5ms", "10ms", "20ms"}) {
    auto line = server_->waitForStderrLine([&](std::string_view l) { return logMessage(l) == prefix + delay; }, std::chrono::seconds(5));
    EXPECT_TRUE(line) << delay;
  }

  held = RawClient();
  auto late = waiting.readResponse();
  ASSERT_TRUE(late) << late.error().message();
  expectNotFound(*late);
}

}  // namespace
}  // namespace quorvel::test
