// The channel table on its own: events in, commands out, recorded as text.
#include "broker/channel_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::broker {
namespace {

using namespace std::chrono_literals;
using Clock = ChannelTable::Clock;
using Lines = std::vector<std::string>;

// Turns each call the table makes into one line of text, in call order, so a comparison checks
// which commands came out and also their sequence.
class Recorder final : public TableOutput {
 public:
  // Leaves the list empty, so each check sees only what happened since the one before.
  Lines take() { return std::exchange(lines, {}); }
  Lines lines;

  void subscribe(std::size_t shard, const std::string& channel) override { add("subscribe", shard, channel); }
  void unsubscribe(std::size_t shard, const std::string& channel) override { add("unsubscribe", shard, channel); }
  void publish(std::size_t shard, std::uint64_t, const std::string& channel,
               const std::shared_ptr<const std::string>& body) override {
    auto opened = openEnvelope(*body);
    ASSERT_TRUE(opened);
    // Publication number 0 marks a greeting, which carries a sequence number but no frame. It
    // returns before the push to published, so the indexes used there count real publications
    // only.
    if (opened->origin.publication == 0) {
      lines.push_back("greet " + std::to_string(shard) + " " + channel + " seq " + std::to_string(opened->origin.sequence));
      return;
    }
    lines.push_back("publish " + std::to_string(shard) + " " + channel + " #" + std::to_string(opened->origin.publication) +
                    " seq " + std::to_string(opened->origin.sequence) + " " + body->substr(opened->bodyOffset));
    published.push_back(*body);
  }
  void count(std::size_t shard, const std::string& channel) override { add("count", shard, channel); }
  void countLater(std::size_t shard) override { lines.push_back("countLater " + std::to_string(shard)); }
  void confirmed(const std::string& channel) override { lines.push_back("confirmed " + channel); }
  void deliver(const std::string& channel, std::string message, std::size_t offset) override {
    // The message still has its envelope in front; the frame starts at offset.
    lines.push_back("deliver " + channel + " " + message.substr(offset));
  }
  void echoed(std::uint64_t id) override { lines.push_back("echoed #" + std::to_string(id)); }
  void dropped(std::uint64_t id) override { lines.push_back("dropped #" + std::to_string(id)); }
  void duplicate(const std::string& channel) override { lines.push_back("duplicate " + channel); }
  void lost(const std::string& channel, std::uint64_t count) override {
    lines.push_back("lost " + channel + " " + std::to_string(count));
  }
  void foreign(const std::string& channel) override { lines.push_back("foreign " + channel); }
  void slotMoved(std::size_t shard, const std::string& channel) override { add("slotMoved", shard, channel); }
  void reachable(std::size_t shard, bool up) override {
    lines.push_back("reachable " + std::to_string(shard) + (up ? " up" : " down"));
  }

  std::vector<std::string> published;  // what went to Redis, envelope included

 private:
  void add(const char* what, std::size_t shard, const std::string& channel) {
    lines.push_back(std::string(what) + " " + std::to_string(shard) + " " + channel);
  }
};

// The server in a message's origin decides how the table takes it: self makes it the echo of an
// own publication, other makes it something to deliver.
const ServerId self{1};
const ServerId other{2};

// The zero bytes keep the place of the envelope header in front of the frame; what reaches
// Recorder::publish has a readable origin there.
std::string body(std::string_view frame) { return std::string(envelopeHeaderBytes, '\0') + std::string(frame); }
std::string from(const ServerId& server, std::uint64_t incarnation, std::uint64_t sequence, std::string_view frame) {
  // The 99 is the publication number. It only has to differ from 0, which would make this a
  // greeting.
  return envelopeHeader(Origin{server, 99, incarnation, sequence}) + std::string(frame);
}

class ChannelTableTest : public ::testing::Test {
 protected:
  Recorder out;
  // One shard, and a settle limit of 6 s: the longest that held publications wait for missing
  // subscribers.
  ChannelTable table{out, self, 1, 6s};
  // Time stands still unless a test passes a later moment itself, so no result depends on how fast
  // the test runs.
  Clock::time_point now = Clock::time_point{} + 1000s;

  void bothUp(std::size_t shard = 0) {
    table.connectionUp(shard, Role::publisher, now);
    table.connectionUp(shard, Role::subscriber, now);
  }
  // Wants `channel` and confirms it.
  void joined(const std::string& channel) {
    table.want(channel);
    table.subscribed(0, channel, now);
    // Also throws away any earlier lines, such as the one for the shard becoming reachable.
    out.take();
  }
  // The echo of what was published last.
  void echoLast(const std::string& channel) { table.message(0, channel, out.published.back()); }
};

TEST_F(ChannelTableTest, PublicationWaitsForItsSubscriptionAndComesBackOnce) {
  bothUp();
  EXPECT_EQ(out.take(), (Lines{"reachable 0 up"}));
  table.publish(1, "q:a", body("hi"));
  EXPECT_EQ(out.take(), (Lines{"subscribe 0 q:a"}));  // nobody wanted it: subscribed for the echo
  table.subscribed(0, "q:a", now);
  // The greeting goes first and names the last sequence number already used up, here 0; the
  // publication then takes 1.
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a", "greet 0 q:a seq 0", "publish 0 q:a #1 seq 1 hi"}));
  echoLast("q:a");
  // The echo settles #1, and as nobody wants the channel, nothing keeps the subscription any
  // longer.
  EXPECT_EQ(out.take(), (Lines{"echoed #1", "unsubscribe 0 q:a"}));
  echoLast("q:a");  // a second echo finds nothing
  EXPECT_EQ(out.take(), Lines{});
  table.unsubscribed(0, "q:a");
  EXPECT_FALSE(table.isConfirmed("q:a"));
}

TEST_F(ChannelTableTest, LeavingWhileAPublicationIsInFlightUnsubscribesAfterItsEcho) {
  bothUp();
  joined("q:a");
  table.publish(7, "q:a", body("bye"));
  // No unsubscribe line yet: the echo of #7 can only arrive through this subscription, so it stays
  // open until then.
  table.unwant("q:a");
  EXPECT_EQ(out.take(), (Lines{"publish 0 q:a #7 seq 1 bye"}));
  echoLast("q:a");
  EXPECT_EQ(out.take(), (Lines{"echoed #7", "unsubscribe 0 q:a"}));
  // Wanted again before the unsubscription is confirmed: subscribed again, confirmed by the
  // second reply only.
  table.want("q:a");
  EXPECT_EQ(out.take(), (Lines{"subscribe 0 q:a"}));
  // This reply answers the earlier unsubscription. If it were taken for the current state, the new
  // subscription would be lost.
  table.unsubscribed(0, "q:a");
  EXPECT_EQ(out.take(), Lines{});
  table.subscribed(0, "q:a", now);
  // Sequence numbers go on across subscriptions: #7 used 1, so the greeting says 1 and not 0.
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a", "greet 0 q:a seq 1"}));
  table.want("q:a");  // a second room member's want is confirmed at once
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a"}));
}

TEST_F(ChannelTableTest, SubscriberOutageHoldsPublicationsUntilTheOtherServersAreBack) {
  bothUp();
  joined("q:a");
  // Hearing from the other server once is what makes the table ask for a subscriber count after
  // the outage, instead of publishing straight away.
  table.message(0, "q:a", from(other, 1, 1, "x"));  // another server is on the channel
  out.take();
  table.connectionLost(0, Role::subscriber);
  EXPECT_EQ(out.take(), (Lines{"reachable 0 down"}));
  table.publish(1, "q:a", body("held"));
  table.publish(2, "q:a", body("held too"));
  EXPECT_EQ(out.take(), Lines{});
  EXPECT_EQ(table.heldCount(), 2u);

  table.connectionUp(0, Role::subscriber, now);
  EXPECT_EQ(out.take(), (Lines{"reachable 0 up", "subscribe 0 q:a"}));
  table.subscribed(0, "q:a", now);
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a", "greet 0 q:a seq 0", "count 0 q:a"}));
  // A count includes this server, so with one other server known the table waits for 2. At 1 it
  // asks for a later recount and keeps both publications.
  table.counted(0, "q:a", 1, now);  // only us so far
  EXPECT_EQ(out.take(), (Lines{"countLater 0"}));
  table.recount(0, now);
  EXPECT_EQ(out.take(), (Lines{"count 0 q:a"}));
  table.counted(0, "q:a", 2, now);
  // The held publications leave in the order they were given, and get their numbers 1 and 2 in
  // that order too.
  EXPECT_EQ(out.take(), (Lines{"publish 0 q:a #1 seq 1 held", "publish 0 q:a #2 seq 2 held too"}));
}

TEST_F(ChannelTableTest, MissingSubscribersAreWaitedForOnlyUntilTheSettleLimit) {
  bothUp();
  joined("q:a");
  table.message(0, "q:a", from(other, 1, 1, "x"));
  table.connectionLost(0, Role::subscriber);
  table.publish(1, "q:a", body("m"));
  table.connectionUp(0, Role::subscriber, now);
  table.subscribed(0, "q:a", now);
  out.take();
  // The count is still 1, but it arrives exactly 6 s after the subscription, which is the settle
  // limit, so the publication goes out without the other server.
  table.counted(0, "q:a", 1, now + 6s);
  EXPECT_EQ(out.take(), (Lines{"publish 0 q:a #1 seq 1 m"}));
}

TEST_F(ChannelTableTest, PublisherLossRepublishesWhatHadNoEchoWhileTheSubscriptionGoesOn) {
  bothUp();
  joined("q:a");
  table.publish(1, "q:a", body("one"));
  table.publish(2, "q:a", body("two"));
  out.take();
  std::string first = out.published[0];
  table.connectionLost(0, Role::publisher);
  EXPECT_EQ(out.take(), (Lines{"reachable 0 down"}));
  // The subscription still delivers: other servers' messages and our first echo.
  table.message(0, "q:a", from(other, 1, 1, "theirs"));
  table.message(0, "q:a", first);
  EXPECT_EQ(out.take(), (Lines{"deliver q:a theirs", "echoed #1"}));
  table.connectionUp(0, Role::publisher, now);
  // Only #2 is sent again, since #1 had its echo. It keeps sequence 2, by which a server that got
  // the first copy knows the second for a duplicate.
  EXPECT_EQ(out.take(), (Lines{"reachable 0 up", "publish 0 q:a #2 seq 2 two"}));
  // Both copies of #2 come back: the second is ignored.
  table.message(0, "q:a", out.published[1]);
  table.message(0, "q:a", out.published[2]);
  EXPECT_EQ(out.take(), (Lines{"echoed #2"}));
}

TEST_F(ChannelTableTest, SubscriberLossComesBackWithWhatRedisAnsweredAndWaitsForTheRest) {
  bothUp();
  joined("q:a");
  table.publish(1, "q:a", body("answered"));
  table.publish(2, "q:a", body("unanswered"));
  // Redis has answered #1 but not #2, and neither has had its echo.
  table.publishedTo(0, 1, 1);
  out.take();
  table.connectionLost(0, Role::subscriber);
  // The echo of #1 can't come through a lost subscription, so the answer from Redis is taken in
  // its place.
  EXPECT_EQ(out.take(), (Lines{"reachable 0 down", "echoed #1"}));
  table.connectionUp(0, Role::subscriber, now);
  EXPECT_EQ(out.take(), (Lines{"reachable 0 up"}));  // not subscribed before #2 is answered
  table.publishedTo(0, 2, 1);
  EXPECT_EQ(out.take(), (Lines{"echoed #2", "subscribe 0 q:a"}));
  table.subscribed(0, "q:a", now);
  // Both publications are settled by now, so the greeting names 2.
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a", "greet 0 q:a seq 2"}));
  table.message(0, "q:a", out.published[1]);  // a late echo finds nothing
  EXPECT_EQ(out.take(), Lines{});

  // Both connections lost before the answer: written again after the subscription.
  table.publish(3, "q:a", body("unsure"));
  out.take();
  table.connectionLost(0, Role::subscriber);
  // With the publisher gone too, no answer to #3 can come any more. The table therefore subscribes
  // as soon as the subscriber is back, and keeps #3 to send again.
  table.connectionLost(0, Role::publisher);
  table.connectionUp(0, Role::subscriber, now);
  EXPECT_EQ(out.take(), (Lines{"reachable 0 down", "subscribe 0 q:a"}));
  table.subscribed(0, "q:a", now);
  table.connectionUp(0, Role::publisher, now);
  // #3 goes out under its old sequence 3. There is no greeting among these lines: the publisher
  // was still down when the subscription was confirmed.
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a", "reachable 0 up", "publish 0 q:a #3 seq 3 unsure"}));
}

TEST_F(ChannelTableTest, RepeatsAreDroppedAndGapsCounted) {
  bothUp();
  joined("q:a");
  struct Case {
    std::uint64_t incarnation, sequence;
    Lines expected;
  };
  // The cases build on each other, each one judged against the highest number heard so far. After
  // 5/4, 5/7 means that 5 and 6 are missing: lost 2. A new run counts from 1, so 8/3 lacks 1 and
  // 2, while 6/1 lacks nothing. The skipped run 7 is not reported.
  const std::vector<Case> cases = {
      {5, 3, {"deliver q:a m"}},  // the first heard: what came before is not counted
      {5, 4, {"deliver q:a m"}},
      {5, 4, {"duplicate q:a"}},
      {5, 2, {"duplicate q:a"}},
      {5, 7, {"lost q:a 2", "deliver q:a m"}},
      {4, 9, {"duplicate q:a"}},  // an earlier run of that server
      {6, 1, {"deliver q:a m"}},  // a new run
      {8, 3, {"lost q:a 2", "deliver q:a m"}},
  };
  for (const Case& c : cases) {
    table.message(0, "q:a", from(other, c.incarnation, c.sequence, "m"));
    EXPECT_EQ(out.take(), c.expected) << c.incarnation << "/" << c.sequence;
  }
  // Too short to hold an envelope, so there is no origin to judge it by: it is reported and not
  // delivered.
  table.message(0, "q:a", "short");
  EXPECT_EQ(out.take(), (Lines{"foreign q:a"}));
  table.message(0, "q:other", from(other, 1, 1, "m"));  // not subscribed (any more)
  EXPECT_EQ(out.take(), Lines{});
}

TEST_F(ChannelTableTest, GreetingsMakeServersKnownAndShowTheLossOfLastMessages) {
  bothUp();
  joined("q:a");
  auto greeting = [](std::uint64_t incarnation, std::uint64_t sequence) {
    return envelopeHeader(Origin{other, 0, incarnation, sequence});
  };
  table.message(0, "q:a", greeting(3, 5));  // known from now on, nothing delivered
  table.message(0, "q:a", greeting(3, 5));
  // A greeting says which number was used last but brings no message itself, so the loss is 7 - 5
  // = 2, with 7 included. The message numbered 8 after it then leaves no gap.
  table.message(0, "q:a", greeting(3, 7));  // 6 and 7 never came
  table.message(0, "q:a", from(other, 3, 8, "m"));
  table.message(0, "q:a", greeting(4, 2));  // a new run that published 2 we never saw
  // A greeting must end with its envelope; with bytes after it, it counts as foreign and its
  // sequence 9 is not taken over.
  table.message(0, "q:a", greeting(3, 9) + "body");
  EXPECT_EQ(out.take(), (Lines{"lost q:a 2", "deliver q:a m", "lost q:a 2", "foreign q:a"}));
  // Known, the other server is waited for after our own outage.
  table.connectionLost(0, Role::subscriber);
  table.publish(1, "q:a", body("m"));
  table.connectionUp(0, Role::subscriber, now);
  table.subscribed(0, "q:a", now);
  EXPECT_EQ(out.take(), (Lines{"reachable 0 down", "reachable 0 up", "subscribe 0 q:a", "confirmed q:a",
                               "greet 0 q:a seq 0", "count 0 q:a"}));
}

TEST_F(ChannelTableTest, LossesAcrossOurOwnOutageAreCounted) {
  bothUp();
  joined("q:a");
  table.message(0, "q:a", from(other, 1, 1, "m"));
  table.connectionLost(0, Role::subscriber);
  table.connectionUp(0, Role::subscriber, now);
  table.subscribed(0, "q:a", now);
  out.take();
  // The last number heard, 1, outlives our outage, so 2, 3 and 4 are counted as lost.
  table.message(0, "q:a", from(other, 1, 5, "m"));
  EXPECT_EQ(out.take(), (Lines{"lost q:a 3", "deliver q:a m"}));
}

TEST_F(ChannelTableTest, OutageLimitDropsHeldPublicationsAndLaterOnesUntilBack) {
  bothUp();
  joined("q:a");
  table.connectionLost(0, Role::subscriber);
  table.connectionLost(0, Role::publisher);
  table.publish(1, "q:a", body("a"));
  table.publish(2, "q:b", body("b"));
  out.take();
  // Returns how many publications it dropped, over all channels of the shard: one of q:a and one
  // of q:b.
  EXPECT_EQ(table.outageLimit(0), 2u);
  EXPECT_EQ(out.take(), (Lines{"dropped #1", "dropped #2"}));
  table.publish(3, "q:a", body("too late"));
  EXPECT_EQ(out.take(), (Lines{"dropped #3"}));
  EXPECT_EQ(table.heldCount(), 0u);
  // Back: publications go again, and nothing dropped ever goes out.
  bothUp();
  // q:b is not subscribed: nobody wanted it, and its only publication is gone.
  EXPECT_EQ(out.take(), (Lines{"reachable 0 up", "subscribe 0 q:a"}));
  table.subscribed(0, "q:a", now);
  table.publish(4, "q:a", body("new"));
  // Number 1 reached no other server, yet the greeting names it and #4 gets 2. A server that last
  // knew 0 thus counts one loss.
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a", "greet 0 q:a seq 1", "publish 0 q:a #4 seq 2 new"}));
  EXPECT_EQ(table.outageLimit(0), 0u);  // reachable: nothing to give up
}

TEST_F(ChannelTableTest, SlotMoveResubscribesOnTheNewShardAndRepublishesWhatHadNoEcho) {
  ChannelTable sharded{out, self, 2, 6s};
  for (std::size_t shard : {0u, 1u}) {
    sharded.connectionUp(shard, Role::publisher, now);
    sharded.connectionUp(shard, Role::subscriber, now);
  }
  // One entry for each slot, holding the number of its shard; all slots start on shard 0.
  std::vector<std::uint16_t> slots(clusterSlots, 0);
  sharded.assignSlots(slots, 2, now);
  sharded.want("q:a");
  sharded.subscribed(0, "q:a", now);
  sharded.publish(1, "q:a", body("on the move"));
  out.take();

  // Redis ends the subscription on its own: the slot moved.
  sharded.unsubscribed(0, "q:a");
  // The table reports the move but doesn't subscribe anywhere yet: which shard has the slot now is
  // known only from the next assignSlots.
  EXPECT_EQ(out.take(), (Lines{"slotMoved 0 q:a"}));
  EXPECT_FALSE(sharded.isConfirmed("q:a"));
  slots[keySlot("q:a")] = 1;
  sharded.assignSlots(slots, 2, now);
  EXPECT_EQ(out.take(), (Lines{"subscribe 1 q:a"}));
  sharded.subscribed(0, "q:a", now);  // a late reply of the old shard counts for nothing
  EXPECT_EQ(out.take(), Lines{});
  sharded.subscribed(1, "q:a", now);
  // The greeting says 0 although #1 had been sent once as 1. If it said 1, the other servers would
  // count #1 as lost and then take its second copy for a duplicate.
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a", "greet 1 q:a seq 0", "publish 1 q:a #1 seq 1 on the move"}));

  // A move seen first in the topology: unsubscribed where it was.
  slots[keySlot("q:a")] = 0;
  sharded.assignSlots(slots, 2, now);
  // #1 still has no echo, but the subscription isn't kept open for it: on a move it is sent again
  // from the new shard.
  EXPECT_EQ(out.take(), (Lines{"unsubscribe 1 q:a", "subscribe 0 q:a"}));
  EXPECT_EQ(sharded.shardOf("q:a"), 0u);
}

TEST_F(ChannelTableTest, MovedAnswerSendsTheChannelWhereItNamesAtOnce) {
  ChannelTable sharded{out, self, 2, 6s};
  for (std::size_t shard : {0u, 1u}) {
    sharded.connectionUp(shard, Role::publisher, now);
    sharded.connectionUp(shard, Role::subscriber, now);
  }
  sharded.assignSlots(std::vector<std::uint16_t>(clusterSlots, 0), 2, now);
  sharded.want("q:a");
  sharded.subscribed(0, "q:a", now);
  sharded.publish(1, "q:a", body("redirected"));
  out.take();

  // The slot table still says shard 0; Redis answers the publication with MOVED to shard 1.
  sharded.publicationRefused(1);
  sharded.moved(keySlot("q:a"), 1, now);
  EXPECT_EQ(out.take(), (Lines{"unsubscribe 0 q:a", "subscribe 1 q:a"}));
  sharded.subscribed(1, "q:a", now);
  EXPECT_EQ(out.take(), (Lines{"confirmed q:a", "greet 1 q:a seq 0", "publish 1 q:a #1 seq 1 redirected"}));
  EXPECT_EQ(sharded.shardOf("q:a"), 1u);

  // A refused subscription goes where the answer names, at once too; other slots stay.
  sharded.want("q:b");
  // If both names shared a slot, the earlier move would have taken q:b along and it would not
  // start on shard 0.
  ASSERT_NE(keySlot("q:b"), keySlot("q:a"));
  EXPECT_EQ(out.take(), (Lines{"subscribe 0 q:b"}));
  sharded.subscriptionRefused(0, keySlot("q:b"));
  sharded.moved(keySlot("q:b"), 1, now);
  // No unsubscribe for shard 0 this time, since the refused subscription never existed there.
  EXPECT_EQ(out.take(), (Lines{"subscribe 1 q:b"}));
  EXPECT_EQ(sharded.shardOf("q:b"), 1u);
  // q:c has to stay on shard 0 unless it happens to share a slot with one of the moved channels.
  EXPECT_EQ(sharded.shardOf("q:c"), keySlot("q:c") == keySlot("q:a") || keySlot("q:c") == keySlot("q:b") ? 1u : 0u);
}

TEST_F(ChannelTableTest, ShardsAreReachableOnlyWithBothConnections) {
  table.connectionUp(0, Role::subscriber, now);
  EXPECT_FALSE(table.isReachable(0));
  table.connectionUp(0, Role::publisher, now);
  EXPECT_TRUE(table.isReachable(0));
  table.connectionLost(0, Role::publisher);
  table.connectionLost(0, Role::subscriber);
  // One line for each change of state: the first connection up says nothing, and the second one
  // lost doesn't repeat the report.
  EXPECT_EQ(out.take(), (Lines{"reachable 0 up", "reachable 0 down"}));
}

TEST(KeySlotTest, MatchesRedisCluster) {
  // Redis Cluster takes the CRC16 of the key modulo 16384; 0x31C3 is 12739, which the modulo
  // leaves as it is.
  EXPECT_EQ(keySlot("123456789"), 0x31C3 % 16384);
  EXPECT_EQ(keySlot("foo"), 12182);
  // Only the part between the braces is hashed, so both keys share the slot of user1000.
  EXPECT_EQ(keySlot("{user1000}.following"), keySlot("{user1000}.followers"));
  EXPECT_EQ(keySlot("foo{}{bar}"), keySlot("foo{}{bar}"));
  EXPECT_NE(keySlot("foo{}{bar}"), keySlot("bar"));  // an empty tag hashes the whole key
  // The tag runs from the first opening brace to the first closing one after it, so the second
  // opening brace belongs to the tag.
  EXPECT_EQ(keySlot("foo{{bar}}zap"), keySlot("{bar"));
}

}  // namespace
}  // namespace quorvel::broker
