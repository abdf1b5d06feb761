#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/redis_process.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quorvel::test {

// How long the tests of servers sharing rooms wait for what must come, and listen for what
// must not.
inline constexpr std::chrono::milliseconds kSharedWait{10000};
inline constexpr std::chrono::milliseconds kSharedQuiet{400};

inline bool contains(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// The first line of the server's log that holds `part`, waiting for it; nullopt on timeout.
inline std::optional<std::string> awaitLogLine(const ServerProcess& server, std::string_view part) {
  return server.waitForStderrLine([part](std::string_view l) { return contains(l, part); }, kSharedWait);
}

// The count of messages the server's log says were lost in `room`.
inline std::uint64_t loggedLosses(const ServerProcess& server, const std::string& room) {
  std::uint64_t total = 0;
  const std::string head = "redis: room \"" + room + "\" lost ";
  for (const std::string& line : server.stderrLines())
    if (auto at = line.find(head); at != std::string::npos) total += std::stoull(line.substr(at + head.size()));
  return total;
}

// No member (by name, with what it heard in order) heard a message twice, and any two members
// heard the messages they both heard in the same order.
inline void expectOneOrder(const std::map<std::string, std::vector<std::string>>& seen) {
  for (const auto& [name, messages] : seen) {
    std::set<std::string> unique(messages.begin(), messages.end());
    EXPECT_EQ(unique.size(), messages.size()) << name << " saw a message twice";
  }
  for (const auto& [a, first] : seen)
    for (const auto& [b, second] : seen) {
      if (a >= b) continue;
      std::map<std::string, std::size_t> at;
      for (std::size_t i = 0; i < second.size(); ++i) at[second[i]] = i;
      std::size_t previous = 0;
      bool any = false;
      for (const std::string& m : first) {
        auto it = at.find(m);
        if (it == at.end()) continue;
        EXPECT_TRUE(!any || it->second > previous) << a << " and " << b << " disagree on the order of " << m;
        previous = it->second;
        any = true;
      }
    }
}

// The next thing `client` reads is the text message `payload`.
inline void expectText(WsClient& client, const std::string& payload) {
  WsEvent e = client.read(kSharedWait);
  ASSERT_EQ(e.kind, WsEvent::Kind::message) << "expected \"" << payload.substr(0, 80) << "\"; " << e.error;
  EXPECT_TRUE(e.text);
  EXPECT_TRUE(e.data == payload) << "got " << e.data.size() << " bytes: \"" << e.data.substr(0, 80) << "\"";
}

// `client` reads nothing for a while.
inline void expectNothing(WsClient& client) {
  WsEvent e = client.read(kSharedQuiet);
  EXPECT_EQ(e.kind, WsEvent::Kind::timeout) << "unexpected \"" << e.data << "\"";
}

// The next thing `client` reads is a close with `code`.
inline void expectClosed(WsClient& client, int code) {
  WsEvent e = client.read(kSharedWait);
  ASSERT_EQ(e.kind, WsEvent::Kind::closed) << e.data << e.error;
  EXPECT_EQ(e.closeCode, code);
}

// At the end of a test: every server still runs; after a failure, each one's log is shown.
inline void expectServersStillRunning(const std::vector<std::unique_ptr<ServerProcess>>& servers, bool failed) {
  if (failed)
    for (auto& s : servers) ADD_FAILURE() << "stderr of :" << s->port() << ": " << ::testing::PrintToString(s->stderrLines());
  for (auto& s : servers)
    EXPECT_TRUE(s->running()) << "a server ended: " << s->howEnded() << "; stderr: "
                              << ::testing::PrintToString(s->stderrLines());
}

// A test of servers sharing rooms through a redis-server of its own: starts the servers on
// it, joins members, waits for the servers' subscriptions. Every server must still run at the
// end; on a failure the test shows their logs.
class SharedRoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto redis = RedisProcess::launch();
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = std::move(*redis);
  }

  void TearDown() override {
    if (redis_) redis_->resume();  // a test that froze it may have ended early
    expectServersStillRunning(servers_, HasFailure());
  }

  // Starts a server on the test's Redis and waits until it has connected; nullptr (and the
  // test failed) when it does not.
  ServerProcess* startServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--max-per-ip", "0", "--redis", redis_->address()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = ServerProcess::start(args);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return nullptr;
    EXPECT_TRUE(awaitLogLine(**server, "redis: connected to")) << ::testing::PrintToString((*server)->stderrLines());
    servers_.push_back(std::move(*server));
    return servers_.back().get();
  }

  std::unique_ptr<WsClient> join(ServerProcess* server, const std::string& target) {
    auto client = WsClient::connect(server->port(), target, kSharedWait);
    EXPECT_TRUE(client) << target << ": " << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // Waits until `channel` has `count` subscribers.
  void expectSubscribers(const std::string& channel, long long count) {
    long long last = -1;
    for (auto deadline = std::chrono::steady_clock::now() + kSharedWait; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto n = redis_->subscribers(channel);
      ASSERT_TRUE(n) << n.error().message();
      if ((last = *n) == count) return;
    }
    FAIL() << channel << ": " << last << " subscribers, expected " << count;
  }

  // Starts a server per entry of `aliasesByServer` (with `extra` arguments), joins `room` on
  // each as the aliases listed for it, and waits until every one of those servers has
  // subscribed to the room. The servers are server(0), server(1)...; the members member(alias).
  // Call it through ASSERT_NO_FATAL_FAILURE.
  void shareRoom(const std::string& room, const std::vector<std::vector<std::string>>& aliasesByServer,
                 const std::vector<std::string>& extra = {}) {
    for (const auto& aliases : aliasesByServer) {
      ServerProcess* server = startServer(extra);
      ASSERT_TRUE(server);
      for (const std::string& alias : aliases) {
        auto client = join(server, "/ws?room=" + room + "&alias=" + alias);
        ASSERT_TRUE(client);
        members_[alias] = std::move(client);
      }
    }
    expectSubscribers("quorvel:" + room, static_cast<long long>(aliasesByServer.size()));
  }

  // ann joins `room` ("" for the default room) on `from` and bob on `to`; once both servers
  // have subscribed, what ann sends reaches bob.
  void expectRelayed(ServerProcess* from, ServerProcess* to, const std::string& room, const std::string& text) {
    const std::string query = room.empty() ? "/ws?alias=" : "/ws?room=" + room + "&alias=";
    auto ann = join(from, query + "ann");
    auto bob = join(to, query + "bob");
    ASSERT_TRUE(ann && bob);
    expectSubscribers("quorvel:" + (room.empty() ? std::string("local") : room), 2);
    ASSERT_TRUE(ann->sendText(text));
    expectText(*bob, "ann: " + text);
  }

  ServerProcess* server(std::size_t i) const { return servers_.at(i).get(); }
  WsClient* member(const std::string& alias) const { return members_.at(alias).get(); }

  std::unique_ptr<RedisProcess> redis_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::map<std::string, std::unique_ptr<WsClient>> members_;  // shareRoom's
};

}  // namespace quorvel::test
