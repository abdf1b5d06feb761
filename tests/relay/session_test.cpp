// The relay session over socket pairs, on a loop the test runs: a sender reads its next
// message only once every other member has written the last one or was dropped, and its
// rate waits come from the token buckets, on a clock the test stops and moves.
#include "relay/session.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/loop_turn.h"
#include "relay/relay.h"
#include "support/stream_pair.h"
#include "support/ws_frames.h"

namespace quorvel::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Client {
  explicit Client(boost::asio::io_context& loop) : pair(loop) {}
  test::StreamPair pair;
  std::weak_ptr<Session> session;
  std::vector<std::string> messages;  // relayed messages received, in order
};

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every session ends when its client goes, and leaves nothing behind.
    for (Client& c : clients) c.pair.closePeer();
    EXPECT_TRUE(test::runUntil(loop, [&] {
      for (Client& c : clients)
        if (!c.session.expired()) return false;
      return true;
    }));
  }

  // A client in `room`, its session started (as after the handshake reply).
  Client& join(const std::string& room, const std::string& alias, bool smallBuffers = false) {
    if (!boost::asio::has_service<net::LoopTurn>(loop)) boost::asio::make_service<net::LoopTurn>(loop, timing);
    Client& client = clients.emplace_back(loop);
    if (smallBuffers) client.pair.shrinkBuffers();
    auto slot = relay.limiter.acquireIP("192.0.2.1");
    auto session = std::make_shared<Session>(client.pair.takeStream(), relay, std::move(*slot), room, alias);
    session->enter();
    session->start();
    client.session = session;
    return client;
  }

  // Takes the messages that have arrived at `client` so far; returns how many it has.
  static std::size_t receive(Client& client) {
    client.pair.readAvailable();
    while (auto frame = test::takeFrame(client.pair.received())) client.messages.push_back(frame->payload);
    return client.messages.size();
  }

  // Lets every client send on and take what has arrived.
  void pump() {
    for (Client& c : clients) receive(c);
  }

  static bool sendsBlocked(Client& client) {
    auto& sends = client.pair.sends();
    return !sends.empty() && sends.back().result.status == net::IoStatus::wantWrite;
  }

  net::Timing timing;
  Relay relay{0, false};
  boost::asio::io_context loop;
  std::deque<Client> clients;
};

TEST_F(SessionTest, SenderReadsOnOnlyOnceEveryMemberHasWrittenTheMessage) {
  Client& sender = join("r", "s");
  Client& slow = join("r", "slow", true);
  Client& fast = join("r", "fast");
  const std::string big(64 * 1024, 'x');
  sender.pair.send(test::clientFrame(test::kBinary, big) + test::clientFrame(test::kText, "second"));

  ASSERT_TRUE(test::runUntil(loop, [&] { return receive(fast) == 1 && sendsBlocked(slow); }));
  test::runUntil(loop, [] { return false; }, 50ms);
  EXPECT_EQ(receive(fast), 1u) << "the sender read on while a member was still writing";

  ASSERT_TRUE(test::runUntil(loop, [&] { return receive(slow) == 2 && receive(fast) == 2; }));
  for (Client* c : {&slow, &fast}) {
    EXPECT_TRUE(c->messages[0] == "s: " + big);
    EXPECT_EQ(c->messages[1], "s: second");
  }
  EXPECT_TRUE(sender.messages.empty() && receive(sender) == 0);
}

TEST_F(SessionTest, MemberDroppedAfterTheWriteTimeoutReleasesTheSender) {
  timing.writeTimeout = 50ms;
  Client& sender = join("r", "s");
  Client& stalled = join("r", "stalled", true);
  Client& fast = join("r", "fast");
  const std::string big(64 * 1024, 'x');
  auto start = Clock::now();
  sender.pair.send(test::clientFrame(test::kBinary, big) + test::clientFrame(test::kText, "second"));

  ASSERT_TRUE(test::runUntil(loop, [&] { return receive(fast) == 2; }, 3s));
  EXPECT_GE(Clock::now() - start, timing.writeTimeout) << "the second message went out before the drop";
  EXPECT_EQ(fast.messages[1], "s: second");
  ASSERT_TRUE(test::runUntil(loop, [&] {
    receive(stalled);
    return stalled.pair.ended() && stalled.session.expired();
  }));
  EXPECT_TRUE(stalled.messages.empty()) << "the stalled member got its frame only in part";

  // The room goes on without it.
  sender.pair.send(test::clientFrame(test::kText, "third"));
  ASSERT_TRUE(test::runUntil(loop, [&] { return receive(fast) == 3; }));
  EXPECT_EQ(fast.messages[2], "s: third");
}

// The clock stands still but where the test moves it, so each case's last message waits
// a known, short time for the tokens it lacks.
struct RateCase {
  std::string name;
  std::vector<std::string> before;  // sent at the start, all at once
  double later;                     // the clock moves on this far (seconds)...
  std::string last;                 // ...and then this one waits for its tokens
};

TEST_F(SessionTest, MessagesWaitForTheTokensTheyLack) {
  const std::string nearlyMax(1048576 - 1024, 'b');
  const std::vector<RateCase> cases = {
      // Burst of 20 messages, then 5 a second: 0.15 s gives back 0.75 of a message.
      {"message rate", std::vector<std::string>(20, "m"), 0.15, "last"},
      // Byte burst of 1 MiB, then 256 KiB a second: 3.9 s leave about 23 KiB to wait for.
      {"byte rate", {nearlyMax}, 3.9, nearlyMax},
  };
  double now = 1000;
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    relay.clock.stopAt(now);
    std::string room = "rate " + c.name;
    Client& sender = join(room, "s");
    Client& listener = join(room, "l");
    for (const std::string& m : c.before) sender.pair.send(test::clientFrame(test::kBinary, m));
    ASSERT_TRUE(test::runUntil(loop, [&] {
      pump();
      return listener.messages.size() == c.before.size();
    }));

    now += c.later;
    relay.clock.stopAt(now);
    auto start = Clock::now();
    sender.pair.send(test::clientFrame(test::kBinary, c.last));
    ASSERT_TRUE(test::runUntil(loop, [&] {
      pump();
      return listener.messages.size() == c.before.size() + 1;
    }));
    EXPECT_GE(Clock::now() - start, 45ms) << "the last message did not wait for its tokens";
    EXPECT_TRUE(listener.messages.back() == "s: " + c.last);
    now += 100;  // the next case starts with full buckets
  }
}

}  // namespace
}  // namespace quorvel::relay
