// Servers sharing rooms through a Redis of the test's own: members spread over two and
// three servers hear each other, in one order per room, with the sender left out; the
// subscriptions follow the members; an outage holds senders, refuses upgrades and ends, or
// closes members with 1012 when it lasts too long.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "support/raw_client.h"
#include "support/shared_rooms_test.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ClusterTest = SharedRoomsTest;

TEST_F(ClusterTest, MembersOnThreeServersHearEveryOtherMemberButNotThemselves) {
  // One member on A, one on B, two on C; and the default room across A and B.
  ASSERT_NO_FATAL_FAILURE(shareRoom("x", {{"ann"}, {"bob"}, {"cy", "dee"}}));
  auto la = join(server(0), "/ws?alias=la");
  auto lb = join(server(1), "/ws?alias=lb");
  ASSERT_TRUE(la && lb);
  expectSubscribers("quorvel:local", 2);

  std::vector<std::pair<std::string, WsClient*>> members = {
      {"ann", member("ann")}, {"bob", member("bob")}, {"cy", member("cy")}, {"dee", member("dee")}};
  for (auto& [alias, sender] : members) {
    ASSERT_TRUE(sender->sendText("hi from " + alias));
    for (auto& [other, receiver] : members)
      if (receiver != sender) expectText(*receiver, alias + ": hi from " + alias);
  }
  for (auto& [alias, m] : members) expectNothing(*m);

  ASSERT_TRUE(la->sendText("over here"));
  expectText(*lb, "la: over here");
  expectNothing(*la);
  for (auto& [alias, m] : members) expectNothing(*m);  // other rooms hear nothing
}

TEST_F(ClusterTest, ConcurrentSendersOnDifferentServersGiveEveryMemberOneOrder) {
  constexpr int kServers = 3;
  constexpr int kMessages = 15;  // within the burst: nobody waits for tokens
  // On every server a sender and a listener that only reads.
  std::vector<std::vector<std::string>> aliases;
  for (int i = 0; i < kServers; ++i) aliases.push_back({"s" + std::to_string(i), "l" + std::to_string(i)});
  ASSERT_NO_FATAL_FAILURE(shareRoom("order", aliases));
  std::vector<WsClient*> senders, listeners;
  for (int i = 0; i < kServers; ++i) {
    senders.push_back(member("s" + std::to_string(i)));
    listeners.push_back(member("l" + std::to_string(i)));
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i) {
    threads.emplace_back([&, i] {
      for (int m = 0; m < kMessages; ++m) EXPECT_TRUE(senders[i]->sendText("m" + std::to_string(m)));
    });
  }
  for (auto& t : threads) t.join();

  auto collect = [](WsClient& client, std::size_t count) {
    std::vector<std::string> seen;
    while (seen.size() < count) {
      WsEvent e = client.read(kSharedWait);
      if (e.kind != WsEvent::Kind::message) break;
      seen.push_back(e.data);
    }
    return seen;
  };
  const std::size_t total = kServers * kMessages;
  std::vector<std::string> first = collect(*listeners[0], total);
  ASSERT_EQ(first.size(), total);
  for (int i = 1; i < kServers; ++i) EXPECT_EQ(collect(*listeners[i], total), first) << "listener " << i;
  // Each sender sees the same order without its own messages.
  for (int i = 0; i < kServers; ++i) {
    std::vector<std::string> expected;
    for (auto& m : first)
      if (!m.starts_with("s" + std::to_string(i) + ":")) expected.push_back(m);
    EXPECT_EQ(collect(*senders[i], expected.size()), expected) << "sender " << i;
  }
  for (auto& l : listeners) expectNothing(*l);
}

TEST_F(ClusterTest, LargestMessagePassesUnchangedWithEveryByteValue) {
  ServerProcess* a = startServer();
  ServerProcess* b = startServer();
  ASSERT_TRUE(a && b);
  auto ann = join(a, "/ws?room=big&alias=ann");
  ASSERT_TRUE(ann);
  // Raw readers: the relayed frame is a text frame whatever its bytes.
  std::vector<RawClient> readers;
  for (auto* s : {a, b}) {
    auto reader = RawClient::connect(s->port());
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_TRUE(reader->upgrade("/ws?room=big&alias=r"));
    readers.push_back(std::move(*reader));
  }
  expectSubscribers("quorvel:big", 2);
  std::string payload(limits::maxMessageBytes, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  ASSERT_TRUE(ann->sendBinary(payload));
  for (auto& reader : readers) {
    auto frame = reader.readFrame(kSharedWait);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->opcode, 1);
    EXPECT_TRUE(frame->payload == "ann: " + payload) << frame->payload.size();
  }
  expectNothing(*ann);
}

TEST_F(ClusterTest, SubscriptionsFollowTheLocalMembers) {
  ServerProcess* a = startServer();
  ServerProcess* b = startServer();
  ASSERT_TRUE(a && b);
  expectSubscribers("quorvel:local", 0);
  auto ann = join(a, "/ws?room=z&alias=ann");
  ASSERT_TRUE(ann);
  expectSubscribers("quorvel:z", 1);
  auto bob = join(b, "/ws?room=z&alias=bob");
  auto bob2 = join(b, "/ws?room=z&alias=bob2");
  ASSERT_TRUE(bob && bob2);
  expectSubscribers("quorvel:z", 2);
  ASSERT_TRUE(ann->close());
  ann.reset();
  expectSubscribers("quorvel:z", 1);
  ASSERT_TRUE(bob->close());
  expectSubscribers("quorvel:z", 1);  // bob2 is still there
  ASSERT_TRUE(bob2->sendText("alone"));
  expectNothing(*bob2);
  ASSERT_TRUE(bob2->close());
  expectSubscribers("quorvel:z", 0);

  // The default room too, while it has members; and a room can come back.
  auto la = join(a, "/ws?alias=la");
  ASSERT_TRUE(la);
  expectSubscribers("quorvel:local", 1);
  ASSERT_TRUE(la->close());
  expectSubscribers("quorvel:local", 0);
  expectRelayed(a, b, "z", "back");
}

TEST_F(ClusterTest, PrefixesKeepDeploymentsApart) {
  ServerProcess* a = startServer({"--redis-prefix", "blue"});
  ServerProcess* b = startServer({"--redis-prefix", "green"});
  ServerProcess* c = startServer({"--redis-prefix", "green"});
  ASSERT_TRUE(a && b && c);
  auto ann = join(a, "/ws?room=r&alias=ann");
  auto bob = join(b, "/ws?room=r&alias=bob");
  auto cy = join(c, "/ws?room=r&alias=cy");
  ASSERT_TRUE(ann && bob && cy);
  expectSubscribers("blue:r", 1);
  expectSubscribers("green:r", 2);
  ASSERT_TRUE(bob->sendText("green only"));
  expectText(*cy, "bob: green only");
  expectNothing(*ann);
}

TEST_F(ClusterTest, OutageHoldsSendersRefusesUpgradesAndResumesWithNothingLostOrDoubled) {
  ASSERT_NO_FATAL_FAILURE(shareRoom("o", {{"ann", "cy"}, {"bob"}}));
  ServerProcess *a = server(0), *b = server(1);
  WsClient *ann = member("ann"), *bob = member("bob"), *cy = member("cy");
  ASSERT_TRUE(ann->sendText("before"));
  expectText(*bob, "ann: before");
  expectText(*cy, "ann: before");

  redis_->stop();
  for (auto* s : {a, b}) ASSERT_TRUE(awaitLogLine(*s, "redis: lost"));
  // Nothing is relayed only locally: cy, on ann's server, waits too.
  ASSERT_TRUE(ann->sendText("during"));
  ASSERT_TRUE(bob->sendText("also during"));
  expectNothing(*cy);
  expectNothing(*bob);
  // New members are sent elsewhere.
  auto refused = WsClient::connect(a->port(), "/ws?room=o&alias=dee");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("503"), std::string::npos) << refused.error().message();

  ASSERT_TRUE(redis_->start());
  for (auto* s : {a, b}) ASSERT_TRUE(awaitLogLine(*s, " is back"));
  // Both held messages arrive once each; their order is Redis's, the same for everyone.
  WsEvent first = cy->read(kSharedWait);
  WsEvent second = cy->read(kSharedWait);
  ASSERT_EQ(first.kind, WsEvent::Kind::message);
  ASSERT_EQ(second.kind, WsEvent::Kind::message);
  std::vector<std::string> seen = {first.data, second.data};
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"ann: during", "bob: also during"}));
  expectText(*bob, "ann: during");
  expectText(*ann, "bob: also during");
  expectNothing(*cy);
  expectNothing(*bob);
  expectNothing(*ann);
  // And the chat goes on, new members included.
  auto dee = join(a, "/ws?room=o&alias=dee");
  ASSERT_TRUE(dee);
  ASSERT_TRUE(bob->sendText("after"));
  for (WsClient* m : {ann, cy, dee.get()}) expectText(*m, "bob: after");
  // One line for the loss and one for the return, however many attempts it took.
  for (auto* s : {a, b}) {
    int lost = 0, back = 0;
    for (auto& l : s->stderrLines()) {
      lost += contains(l, "redis: lost") || contains(l, "can't reach");
      back += contains(l, " is back");
    }
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(back, 1);
  }
}

TEST_F(ClusterTest, OutagePastTheLimitClosesMembersWith1012) {
  ASSERT_NO_FATAL_FAILURE(shareRoom("c", {{"ann"}}, {"--redis-outage-close", "1s"}));
  WsClient* ann = member("ann");
  auto bob = join(server(0), "/ws?alias=bob");
  ASSERT_TRUE(bob);
  redis_->stop();
  ASSERT_TRUE(ann->sendText("held, then given up"));
  for (WsClient* m : {ann, bob.get()}) {
    WsEvent e = m->read(kSharedWait);
    ASSERT_EQ(e.kind, WsEvent::Kind::closed) << e.data << e.error;
    EXPECT_EQ(e.closeCode, 1012);
    EXPECT_EQ(e.closeReason, "service restart");
  }
}

TEST_F(ClusterTest, StalledMemberOnOneServerDoesNotSlowSendersOnAnother) {
  ASSERT_NO_FATAL_FAILURE(shareRoom("s", {{"ann", "cy"}, {"bob"}}));
  WsClient *ann = member("ann"), *cy = member("cy"), *bob = member("bob");
  // On B a member that never reads, with a small receive buffer.
  RawOptions small;
  small.receiveBuffer = 4096;
  auto stalled = RawClient::connect(server(1)->port(), small);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->upgrade("/ws?room=s&alias=stuck"));
  expectSubscribers("quorvel:s", 2);

  // Within both bursts: 15 messages of 60 KiB fill the stalled member's buffers many times.
  const std::string chunk(60 * 1024, 'x');
  auto start = Clock::now();
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(ann->sendText(std::to_string(i) + chunk));
    expectText(*cy, "ann: " + std::to_string(i) + chunk);
  }
  // ann's own server alone decides when ann reads on: well before B's 5 s drop.
  EXPECT_LT(Clock::now() - start, 4s);
  for (int i = 0; i < 15; ++i) expectText(*bob, "ann: " + std::to_string(i) + chunk);
}

TEST_F(ClusterTest, RedisOptionsAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--redis", "rediss://u:secret@127.0.0.1:6379"}, "rediss:// (Redis over TLS) is not supported"},
      {{"--redis", "127.0.0.1"}, "missing port"},
      {{"--redis", "redis://127.0.0.1:6379/x"}, "invalid database number"},
      {{"--redis-outage-close", "10"}, "invalid value \"10\" for flag -redis-outage-close: parse error"},
      {{"--redis-outage-close", "0"}, "must be above zero"},
      {{"--redis-prefix", ""}, "empty prefix"},
  };
  for (const Case& c : cases) {
    auto outcome = runServerToCompletion(c.args);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->exitStatus, 2) << c.args[1];
    EXPECT_NE(outcome->err.find(c.message), std::string::npos) << outcome->err;
    EXPECT_EQ(outcome->err.find("secret"), std::string::npos) << "a password was printed";
  }
}

TEST_F(ClusterTest, PasswordsAreUsedButNeverLogged) {
  ASSERT_TRUE(redis_->requirePassword("s3cret"));
  // Without the password: refused, said once, and new members are turned away meanwhile.
  auto refused = ServerProcess::start({"--redis", redis_->address()});
  ASSERT_TRUE(refused) << refused.error().message();
  auto line = awaitLogLine(**refused, "redis: can't reach");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("NOAUTH"), std::string::npos) << *line;
  EXPECT_FALSE(WsClient::connect((*refused)->port(), "/ws?alias=ann"));

  // The last --redis wins: the user and password of the URL, and a database.
  ServerProcess* a = startServer({"--redis", "redis://default:s3cret@" + redis_->address() + "/1"});
  ServerProcess* b = startServer({"--redis", "redis://:s3cret@" + redis_->address()});
  ASSERT_TRUE(a && b);
  expectRelayed(a, b, "", "psst");
  for (auto* s : {(*refused).get(), a, b})
    for (auto& l : s->stderrLines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

}  // namespace
}  // namespace quorvel::test
