// Servers sharing rooms through one Redis of the test's own, under faults: their connections
// to Redis killed mid-chat, Redis frozen, an outage past the limit; and the edges: newcomers
// on another server, channel names, long room names, and what arrives from Redis unasked
// (checked, and a repeat dropped and counted in the metrics).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/envelope.h"
#include "support/metrics_text.h"
#include "support/raw_client.h"
#include "support/shared_rooms_test.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ClusterFaultsTest = SharedRoomsTest;

// The messages `client` reads until it has seen every one of `last` or nothing comes for
// the wait.
std::vector<std::string> collectUntil(WsClient& client, std::set<std::string> last) {
  std::vector<std::string> seen;
  while (!last.empty()) {
    WsEvent e = client.read(kSharedWait);
    if (e.kind != WsEvent::Kind::message) break;
    last.erase(e.data);
    seen.push_back(e.data);
  }
  return seen;
}

TEST_F(ClusterFaultsTest, KilledConnectionsMidChatDoubleNothingAndLoseNothingSilently) {
  ASSERT_NO_FATAL_FAILURE(shareRoom("k", {{"sa", "la"}, {"sb", "lb"}}));
  ServerProcess *a = server(0), *b = server(1);
  WsClient *sa = member("sa"), *la = member("la"), *sb = member("sb"), *lb = member("lb");

  // 20 messages each (within the burst), while the servers' connections are killed by type.
  constexpr int kMessages = 20;
  const std::string filler(8 * 1024, 'x');
  std::atomic<bool> sending{true};
  std::thread killer([&] {
    for (int i = 0; sending.load(); ++i) {
      (void)redis_->command({"CLIENT", "KILL", "TYPE", i % 3 == 1 ? "pubsub" : "normal"});
      std::this_thread::sleep_for(70ms);
    }
  });
  std::vector<std::thread> senders;
  for (auto* sender : {sa, sb})
    senders.emplace_back([&, sender] {
      for (int m = 0; m < kMessages; ++m) {
        EXPECT_TRUE(sender->sendText(std::to_string(m) + " " + filler));
        std::this_thread::sleep_for(50ms);
      }
    });
  for (auto& t : senders) t.join();
  sending = false;
  killer.join();
  // A last message each, once the connections are left alone, shows every gap.
  ASSERT_TRUE(sa->sendText("end"));
  ASSERT_TRUE(sb->sendText("end"));

  std::map<std::string, std::vector<std::string>> seen;
  seen["la"] = collectUntil(*la, {"sa: end", "sb: end"});
  seen["lb"] = collectUntil(*lb, {"sa: end", "sb: end"});
  seen["sa"] = collectUntil(*sa, {"sb: end"});
  seen["sb"] = collectUntil(*sb, {"sa: end"});
  expectOneOrder(seen);
  // Whatever a listener missed, its server counted and logged.
  const std::size_t total = 2 * (kMessages + 1);
  EXPECT_EQ(total - seen["la"].size(), loggedLosses(*a, "k"));
  EXPECT_EQ(total - seen["lb"].size(), loggedLosses(*b, "k"));
  std::printf("of %zu messages, la missed %zu and lb %zu, each counted and logged\n", total, total - seen["la"].size(),
              total - seen["lb"].size());
  // A sender's own messages always reach the members of its own server.
  for (auto& [listener, sender] : {std::pair{"la", "sa: "}, std::pair{"lb", "sb: "}})
    EXPECT_EQ(std::count_if(seen[listener].begin(), seen[listener].end(),
                            [&](const std::string& m) { return m.starts_with(sender); }),
              kMessages + 1)
        << listener;
  for (auto* s : {a, b}) {
    auto lines = s->stderrLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return contains(l, "redis: lost"); }));
  }
}

TEST_F(ClusterFaultsTest, AnIdleServerKeepsRedisWithoutSubscriptions) {
  // Nobody has joined, so the subscribing connection has no channel: its keepalive is
  // answered with a plain +PONG, which must count as an answer.
  ServerProcess* a = startServer();
  ASSERT_TRUE(a);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  for (const std::string& line : a->stderrLines()) EXPECT_FALSE(contains(line, "redis: lost")) << line;
  EXPECT_TRUE(join(a, "/ws?room=idle&alias=ann"));
}

TEST_F(ClusterFaultsTest, FrozenRedisIsNoticedAndUpgradesWaitUntilItIsBack) {
  ASSERT_NO_FATAL_FAILURE(shareRoom("w", {{"ann"}, {"bob"}}));
  ServerProcess *a = server(0), *b = server(1);
  WsClient *ann = member("ann"), *bob = member("bob");

  redis_->pause();
  for (auto* s : {a, b}) {
    auto lost = awaitLogLine(*s, "redis: lost");
    ASSERT_TRUE(lost);
    EXPECT_TRUE(contains(*lost, "no answer")) << *lost;
  }
  auto refused = WsClient::connect(a->port(), "/ws?room=w&alias=cy");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(contains(refused.error().message(), "503")) << refused.error().message();
  ASSERT_TRUE(ann->sendText("while frozen"));

  redis_->resume();
  for (auto* s : {a, b}) ASSERT_TRUE(awaitLogLine(*s, " is back"));
  expectText(*bob, "ann: while frozen");
  auto cy = join(a, "/ws?room=w&alias=cy");
  ASSERT_TRUE(cy);
  ASSERT_TRUE(bob->sendText("thawed"));
  for (WsClient* m : {ann, cy.get()}) expectText(*m, "bob: thawed");
}

TEST_F(ClusterFaultsTest, OutagePastTheLimitDropsHeldMessagesForGoodAndLogsTheCloses) {
  ASSERT_NO_FATAL_FAILURE(shareRoom("o", {{"ann", "cy"}, {"bob"}}, {"--redis-outage-close", "1s"}));
  ServerProcess *a = server(0), *b = server(1);

  redis_->pause();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(member("ann")->sendText("held " + std::to_string(i)));
  for (const char* alias : {"ann", "cy", "bob"}) ASSERT_NO_FATAL_FAILURE(expectClosed(*member(alias), 1012)) << alias;
  ASSERT_TRUE(awaitLogLine(*a, "closed 2 members with 1012"));
  ASSERT_TRUE(awaitLogLine(*b, "closed 1 member with 1012"));

  redis_->resume();
  for (auto* s : {a, b}) ASSERT_TRUE(awaitLogLine(*s, " is back"));
  // The members come back, the sender among them: nothing of before reaches anyone.
  auto ann2 = join(a, "/ws?room=o&alias=ann");
  auto bob2 = join(b, "/ws?room=o&alias=bob");
  ASSERT_TRUE(ann2 && bob2);
  ASSERT_TRUE(ann2->sendText("after"));
  expectText(*bob2, "ann: after");
  for (WsClient* m : {ann2.get(), bob2.get()}) expectNothing(*m);
}

TEST_F(ClusterFaultsTest, NewcomerOnAnotherServerHearsEverythingSentAfterItsUpgrade) {
  ServerProcess* a = startServer();
  ServerProcess* b = startServer();
  ASSERT_TRUE(a && b);
  // A fresh room each time: the newcomer's server subscribes to it during the upgrade.
  for (int i = 0; i < 25; ++i) {
    const std::string room = "j" + std::to_string(i);
    auto bob = join(b, "/ws?room=" + room + "&alias=bob");
    ASSERT_TRUE(bob);
    auto newcomer = join(a, "/ws?room=" + room + "&alias=new");
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(bob->sendText("right after"));
    ASSERT_NO_FATAL_FAILURE(expectText(*newcomer, "bob: right after")) << "room " << room;
  }
}

TEST_F(ClusterFaultsTest, ChannelsOfDeploymentsNeverCollideAndLongRoomNamesAreCharged) {
  ServerProcess* a = startServer({"--redis-prefix", "qa"});
  ServerProcess* b = startServer({"--redis-prefix", "qa:x"});
  ASSERT_TRUE(a && b);
  auto ann = join(a, "/ws?room=x:y&alias=ann");
  auto ann2 = join(a, "/ws?room=x:y&alias=ann2");
  auto bob = join(b, "/ws?room=y&alias=bob");
  auto bob2 = join(b, "/ws?room=y&alias=bob2");
  ASSERT_TRUE(ann && ann2 && bob && bob2);
  expectSubscribers("qa:x%3Ay", 1);
  expectSubscribers("qa:x:y", 1);
  ASSERT_TRUE(ann->sendText("from qa"));
  ASSERT_TRUE(bob->sendText("from qa:x"));
  for (auto& [hearer, expected] : {std::pair{ann2.get(), "ann: from qa"}, std::pair{bob2.get(), "bob: from qa:x"}}) {
    expectText(*hearer, expected);
    expectNothing(*hearer);
  }

  // A room name of 300 KB goes to Redis with every message: eight empty messages owe 2.4 MB
  // to a byte bucket of 1 MiB refilled at 256 KiB/s.
  const std::string room(300 * 1024, 'r');
  auto talker = join(a, "/ws?room=" + room + "&alias=t");
  auto hearer = join(a, "/ws?room=" + room + "&alias=h");  // the same deployment
  ASSERT_TRUE(talker && hearer);
  auto start = Clock::now();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(talker->sendText(""));
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(expectText(*hearer, "t: "));
  EXPECT_GT(Clock::now() - start, 2s);
}

// The value of sample `name` on the admin listener at `port` once it equals `want` (counters
// move just after what they count), or the last value seen within the wait.
std::string awaitSample(std::uint16_t port, const std::string& name, const std::string& want) {
  std::string last = "(no scrape)";
  for (auto deadline = Clock::now() + kSharedWait; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    auto client = RawClient::connect(port);
    if (!client || !client->send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n")) continue;
    auto response = client->readResponse();
    if (!response || response->status != 200) continue;
    auto samples = exposedSamples(response->body);
    last = samples.count(name) ? samples[name] : "(absent)";
    if (last == want) break;
  }
  return last;
}

TEST_F(ClusterFaultsTest, WhatArrivesFromRedisIsCheckedBeforeMembersSeeIt) {
  auto adminPort = freeLoopbackPort();
  ASSERT_TRUE(adminPort);
  ASSERT_NO_FATAL_FAILURE(shareRoom("f", {{"ann"}}, {"--admin-addr", "127.0.0.1:" + std::to_string(*adminPort)}));
  ServerProcess* a = server(0);
  WsClient* ann = member("ann");
  const broker::ServerId stranger{7, 7, 7};
  auto envelope = [&](std::uint64_t sequence) {
    return broker::envelopeHeader(broker::Origin{stranger, sequence, 1, sequence});
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"no envelope", "no server of ours published"},
      {envelope(1) + "\x82\x02hi", "malformed"},             // binary
      {envelope(2) + "\x81\x05hi", "malformed"},             // shorter than it says
      {envelope(3) + "\x81\x82\x01\x02\x03\x04hi", "malformed"},  // masked
      {envelope(4) + std::string("\x81\x7e\x00\x02hi", 6), "malformed"},  // longer header than needed
  };
  for (const auto& [message, logged] : refused) {
    ASSERT_TRUE(redis_->command({"PUBLISH", "quorvel:f", message}));
    ASSERT_TRUE(awaitLogLine(*a, logged)) << logged;
  }
  ASSERT_TRUE(redis_->command({"PUBLISH", "quorvel:f", envelope(5) + "\x81\x08z: fine!"}));
  expectText(*ann, "z: fine!");  // the first message after the refused ones

  // The same publication again (as a server's resend after a lost connection brings it) is
  // dropped and counted; what follows it goes on, and nothing counts as lost.
  ASSERT_TRUE(redis_->command({"PUBLISH", "quorvel:f", envelope(5) + "\x81\x08z: again"}));
  ASSERT_TRUE(redis_->command({"PUBLISH", "quorvel:f", envelope(6) + "\x81\x07z: next"}));
  expectText(*ann, "z: next");
  EXPECT_EQ(awaitSample(*adminPort, "quorvel_broker_duplicates_dropped_total", "1"), "1");
  EXPECT_EQ(awaitSample(*adminPort, "quorvel_broker_messages_lost_total", "0"), "0");
}

}  // namespace
}  // namespace quorvel::test
