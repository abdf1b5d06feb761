// Connections the relay hasn't taken over yet: a deadline for the TLS handshake and each
// request head, a budget per client address, and one for the memory of all of them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/limits.h"
#include "support/log_lines.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/server_test.h"
#include "tlstrust/pki.h"

namespace quorvel::test {
namespace {

namespace pki = quorvel::tlstrust::testing;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Long enough for the deadline and its sweep on a busy machine; short deadlines can't be
// asked for, so these tests wait the real one.
constexpr milliseconds kPastDeadline = limits::headDeadline + seconds(10);
// Before this, no deadline may have struck.
constexpr milliseconds kWellBeforeDeadline = limits::headDeadline / 2;

constexpr std::string_view kNotFoundRequest = "GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n";

class UnfinishedTest : public ServerTest {};

Result<RawClient> connectFrom(std::uint16_t port, const std::string& source) {
  return RawClient::connect(port, {.sourceAddress = source});
}

TEST_F(UnfinishedTest, HandshakeAndEachHeadMustBeCompleteWithinTheDeadline) {
  startServer();
  struct Case {
    std::string name;
    std::string first;  // sent at once
    bool answered;      // the first bytes are a whole request, answered with 404
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false},
      {"part of a head, more of it later", "GET /ws?room=x HTTP/1.1\r\nHost: loc", false},
      {"answered, then idle between requests", std::string(kNotFoundRequest), true},
  };
  std::vector<RawClient> clients;
  for (const Case& c : cases) {
    auto client = RawClient::connect(server_->port());
    ASSERT_TRUE(client) << client.error().message();
    if (!c.first.empty()) {
      ASSERT_TRUE(client->send(c.first));
    }
    if (c.answered) {
      auto reply = client->readResponse();
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 404);
    }
    clients.push_back(std::move(*client));
  }
  auto relayed = RawClient::connect(server_->port());
  ASSERT_TRUE(relayed && relayed->upgrade("/ws?room=deadline")) << "upgrade failed";

  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(clients[i].quietFor(i == 0 ? kWellBeforeDeadline : milliseconds(0))) << cases[i].name;
  // The deadline is for the whole head, not for the pause between its bytes.
  ASSERT_TRUE(clients[1].send("alhost\r\nX-More: 1\r\n"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto rest = clients[i].readUntilClosed(kPastDeadline);
    EXPECT_TRUE(rest) << cases[i].name << ": " << rest.error().message();
    if (rest) {
      EXPECT_EQ(*rest, "") << cases[i].name;
    }
    // Each close is logged with the address.
    const std::string expected =
        "http: closed unfinished connection from 127.0.0.1:" + std::to_string(clients[i].localPort()) + ": i/o timeout";
    auto line = server_->waitForStderrLine([&](std::string_view l) { return logMessage(l) == expected; },
                                           milliseconds(5000));
    EXPECT_TRUE(line) << expected << " not in " << ::testing::PrintToString(server_->stderrLines());
  }
  // An upgraded connection is the relay's: no deadline.
  EXPECT_TRUE(relayed->quietFor(milliseconds(200)));
}

TEST_F(UnfinishedTest, KeepAliveDoesNotExtendAConnectionsLifetime) {
  startServer();
  auto client = RawClient::connect(server_->port());
  ASSERT_TRUE(client) << client.error().message();
  const auto start = Clock::now();
  // A request well within each head deadline, again and again: answered until the lifetime
  // is over, then the connection is closed.
  int answered = 0;
  bool closed = false;
  while (!closed && Clock::now() - start < limits::unfinishedLifetime + seconds(15)) {
    if (!client->send(kNotFoundRequest)) break;
    auto reply = client->readResponse();
    if (!reply) break;
    ++answered;
    closed = !client->quietFor(limits::headDeadline / 3);
  }
  const auto lasted = Clock::now() - start;
  EXPECT_GE(lasted, limits::unfinishedLifetime - seconds(1));
  EXPECT_LT(lasted, limits::unfinishedLifetime + seconds(15)) << "still open after " << answered << " requests";
  EXPECT_GE(answered, 3);
  const std::string expected = "http: closed unfinished connection from 127.0.0.1:" +
                               std::to_string(client->localPort()) + ": not upgraded within " +
                               std::to_string(limits::unfinishedLifetime.count()) + "s";
  auto line = server_->waitForStderrLine([&](std::string_view l) { return logMessage(l) == expected; },
                                         milliseconds(5000));
  EXPECT_TRUE(line) << expected << " not in " << ::testing::PrintToString(server_->stderrLines());
}

TEST_F(UnfinishedTest, OneAddressIsLimitedWhileOthersAreServed) {
  startServer();
  std::vector<RawClient> held;
  for (std::size_t i = 0; i < limits::maxUnfinishedPerAddress; ++i) {
    auto client = connectFrom(server_->port(), "127.0.0.1");
    ASSERT_TRUE(client) << client.error().message();
    held.push_back(std::move(*client));
  }
  // Closed at once, without a reply.
  auto refused = connectFrom(server_->port(), "127.0.0.1");
  ASSERT_TRUE(refused) << refused.error().message();
  auto nothing = refused->readUntilClosed();
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(*nothing, "");

  auto other = connectFrom(server_->port(), "127.0.0.2");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(other->send(kNotFoundRequest));
  auto reply = other->readResponse();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 404);

  // A place given back serves the address again (once the server has seen the close).
  held.pop_back();
  bool served = false;
  for (auto until = Clock::now() + seconds(5); !served && Clock::now() < until;) {
    auto again = connectFrom(server_->port(), "127.0.0.1");
    ASSERT_TRUE(again) << again.error().message();
    served = again->send(kNotFoundRequest) && static_cast<bool>(again->readResponse(milliseconds(1000)));
  }
  EXPECT_TRUE(served);
}

TEST_F(UnfinishedTest, OverTheMemoryBudgetTheOldestAreClosed) {
  startServer();
  // Heads just under the limit: each holds about limits::maxHeadBytes.
  const std::string head = "GET /ws?alias=" + std::string(limits::maxHeadBytes - 2048, 'a');
  const std::size_t needed = limits::maxUnfinishedBytes / limits::maxHeadBytes + 8;
  std::vector<RawClient> clients;
  for (std::size_t i = 0; i < needed; ++i) {
    std::string source = "127.0.0." + std::to_string(10 + i / 100);
    auto client = connectFrom(server_->port(), source);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client->send(head, seconds(20))) << i;
    clients.push_back(std::move(*client));
  }
  // The server may still be reading the last heads: on a loaded machine a few hundred MiB
  // take seconds. The wait ends as soon as the connection closes.
  auto oldest = clients.front().readUntilClosed(seconds(30));
  ASSERT_TRUE(oldest) << oldest.error().message();
  EXPECT_EQ(*oldest, "");
  EXPECT_TRUE(clients.back().quietFor(milliseconds(200)));
}

TEST(UnfinishedTlsTest, AStalledHandshakeIsClosedAndLoggedAsATimeout) {
  // The self-signed identity is made in a directory of the test's own.
  pki::TempDir dir;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1), 0);
  auto server = ServerProcess::startOnPort([](std::uint16_t port) -> std::vector<std::string> {
    return {"--addr", "127.0.0.1:" + std::to_string(port)};
  });
  ASSERT_TRUE(server) << server.error().message();
  std::uint16_t port = (*server)->port();

  std::vector<RawClient> clients;
  for (std::string_view first : {std::string_view(), std::string_view("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
    auto client = RawClient::connect(port);
    ASSERT_TRUE(client) << client.error().message();
    if (!first.empty()) {
      ASSERT_TRUE(client->send(first));
    }
    clients.push_back(std::move(*client));
  }
  for (RawClient& client : clients) {
    auto rest = client.readUntilClosed(kPastDeadline);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, "");
    const std::string expected =
        "http: TLS handshake error from 127.0.0.1:" + std::to_string(client.localPort()) + ": i/o timeout";
    auto line = (*server)->waitForStderrLine(
        [&](std::string_view l) { return logMessage(l) == expected; }, milliseconds(5000));
    EXPECT_TRUE(line) << expected << " not in " << ::testing::PrintToString((*server)->stderrLines());
  }
  EXPECT_TRUE((*server)->running());
}

}  // namespace
}  // namespace quorvel::test
