// Relaying through rooms: the message format, which room a query names, the
// size limit and the rate limits, seen by independent WebSocket clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/server_test.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
// An upper bound for something that must come: a read returns as soon as the event is there, so a
// generous value costs a passing test nothing.
constexpr milliseconds kWait{5000};
// The opposite case: silence can only be shown by waiting it out, so each passing check takes the
// full 300 ms.
constexpr milliseconds kQuiet{300};

class RelayTest : public ServerTest {
 protected:
  void SetUp() override {
    // A test's clients share one address, thirteen of them at once in
    // RoomsFromTheQueryAreExactNames, so the per-address limit must not get in the way.
    startServer({"--max-per-ip", "0"});
    // A fatal failure in SetUp keeps the test body from running, which is why join and joinRaw use
    // server_ without checking it.
    ASSERT_TRUE(server_);
  }

  // ASSERT_* needs a function returning void, so a failed connect is recorded without stopping and
  // null comes back. Callers must assert the pointer before they use it.
  std::unique_ptr<WsClient> join(const std::string& target) {
    auto client = WsClient::connect(server_->port(), target);
    EXPECT_TRUE(client) << target << ": " << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // For tests that look at frames as they are on the wire. A failed connect gives a default
  // RawClient, and a failed upgrade still hands the client back; both are recorded as failures,
  // and the test goes on.
  RawClient joinRaw(const std::string& target) {
    auto client = RawClient::connect(server_->port());
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return RawClient();
    auto reply = client->upgrade(target);
    EXPECT_TRUE(reply) << reply.error().message();
    return std::move(*client);
  }

};

// The next event must be this text message.
void expectText(WsClient& client, const std::string& payload) {
  WsEvent e = client.read(kWait);
  // A fatal failure here leaves this helper only; the calling test carries on with its next step.
  // The kind comes first because the payload means something only for a message.
  ASSERT_EQ(e.kind, WsEvent::Kind::message) << "expected \"" << payload << "\"; " << e.error;
  EXPECT_TRUE(e.text);
  EXPECT_EQ(e.data, payload);
}

// Any event but a timeout fails, so this also shows that the connection was not closed in the
// meantime.
void expectNothing(WsClient& client) {
  WsEvent e = client.read(kQuiet);
  EXPECT_EQ(e.kind, WsEvent::Kind::timeout) << "unexpected \"" << e.data << "\"";
}

TEST_F(RelayTest, MessageGoesToEveryOtherMemberAsAliasColonSpaceText) {
  auto ann = join("/ws?room=dev&alias=ann");
  auto bob = join("/ws?room=dev&alias=bob");
  auto cy = join("/ws?room=dev&alias=cy");
  ASSERT_TRUE(ann && bob && cy);
  ASSERT_TRUE(ann->sendText("hi"));
  for (WsClient* other : {bob.get(), cy.get()}) expectText(*other, "ann: hi");
  // The others have already received the message, so an echo to the sender would be due by now.
  expectNothing(*ann);

  // An empty message is still relayed: the listeners get the alias, the colon and the space with
  // nothing after them.
  ASSERT_TRUE(ann->sendText(""));
  for (WsClient* other : {bob.get(), cy.get()}) expectText(*other, "ann: ");
  // A binary message goes out as text, which expectText checks along with the payload.
  ASSERT_TRUE(bob->sendBinary("hi"));
  for (WsClient* other : {ann.get(), cy.get()}) expectText(*other, "bob: hi");
  ASSERT_TRUE(cy->sendText("caf\xc3\xa9 \xe2\x82\xac"));
  for (WsClient* other : {ann.get(), bob.get()}) expectText(*other, "cy: caf\xc3\xa9 \xe2\x82\xac");
  // The loops above have read everything the others sent to cy, so only an echo of its own message
  // could turn up here.
  expectNothing(*cy);
}

// Three bytes of alias, two of separator and two of text make the seven. The raw client shows the
// header bits too: one final, unmasked text frame, with nothing after it.
TEST_F(RelayTest, ExactSevenBytesOnTheWire) {
  RawClient watcher = joinRaw("/ws?room=dev&alias=w");
  auto ann = join("/ws?room=dev&alias=ann");
  ASSERT_TRUE(ann);
  ASSERT_TRUE(ann->sendText("hi"));
  auto frame = watcher.readFrame();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->rsv, 0);
  EXPECT_EQ(frame->opcode, kText);
  EXPECT_FALSE(frame->masked);
  EXPECT_EQ(frame->payload, "ann: hi");
  EXPECT_TRUE(watcher.quietFor(kQuiet));
}

TEST_F(RelayTest, PayloadBytesArePassedOnUntested) {
  RawClient watcher = joinRaw("/ws?room=bytes");
  auto sender = join("/ws?room=bytes&alias=s");
  ASSERT_TRUE(sender);
  // The length is given because the third byte is NUL: without it the string would end after two
  // bytes. 0xff and 0xfe never occur in UTF-8, so the relayed text frame is not valid text, and
  // the watcher has to be a raw client that reads it as it is.
  const std::string invalidUtf8("\xff\xfe\x00\x01", 4);
  ASSERT_TRUE(sender->sendBinary(invalidUtf8));
  auto frame = watcher.readFrame();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->opcode, kText);
  EXPECT_EQ(frame->payload, "s: " + invalidUtf8);
}

TEST_F(RelayTest, AliasFromTheQuery) {
  struct Case {
    std::string query;
    std::string prefix;
  };
  // A missing and an empty alias both give a bare ": ". Escapes and "+" are decoded, the first of
  // two aliases wins, and the key is case-sensitive, so "Alias" counts as missing.
  const std::vector<Case> cases = {
      {"room=al", ": "},
      {"room=al&alias=", ": "},
      {"room=al&alias=a%20b", "a b: "},
      {"room=al&alias=a+b", "a b: "},
      {"room=al&alias=%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9: "},
      {"alias=first&room=al&alias=second", "first: "},
      {"room=al&Alias=upper", ": "},
  };
  auto listener = join("/ws?room=al&alias=listener");
  ASSERT_TRUE(listener);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto sender = join("/ws?" + c.query);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->sendText("hi"));
    expectText(*listener, c.prefix + "hi");
  }
}

// Each group of queries names one room; different groups are different rooms.
TEST_F(RelayTest, RoomsFromTheQueryAreExactNames) {
  // The first group is the default room, "local": no room, an empty one, or a key spelled "Room".
  // The first room given decides even when it is empty, so "room=&room=other" is "local" as well.
  // Names are neither trimmed nor case-folded, hence the groups for "dev ", "Dev" and "LOCAL".
  const std::vector<std::vector<std::string>> groups = {
      {"/ws", "/ws?room=", "/ws?room=local", "/ws?alias=x&room=&room=other", "/ws?Room=dev",
       "/ws?room=local&room=dev"},
      {"/ws?room=a%20b", "/ws?room=a+b"},
      {"/ws?room=dev", "/ws?room=dev&room=Dev"},
      {"/ws?room=Dev"},
      {"/ws?room=dev%20"},
      {"/ws?room=LOCAL"},
  };
  std::vector<std::vector<std::unique_ptr<WsClient>>> members(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::string& target : groups[g]) {
      // Only the bare "/ws" has no query yet and needs "?"; the other targets get "&".
      members[g].push_back(join(target + (target.find('?') == std::string::npos ? "?" : "&") + "alias=g" +
                                std::to_string(g)));
      ASSERT_TRUE(members[g].back());
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE("group " + std::to_string(g) + ": " + groups[g][0]);
    ASSERT_TRUE(members[g][0]->sendText("to my room"));
    for (std::size_t h = 0; h < groups.size(); ++h) {
      // The sender is member 0 of its own group and does not hear itself, so that group starts at
      // 1.
      for (std::size_t i = (h == g ? 1 : 0); i < members[h].size(); ++i) {
        SCOPED_TRACE(groups[h][i]);
        if (h == g) {
          // The first member's alias comes from the appended alias unless the query had one before it.
          WsEvent e = members[h][i]->read(kWait);
          ASSERT_EQ(e.kind, WsEvent::Kind::message);
          EXPECT_THAT(e.data, ::testing::EndsWith(": to my room"));
        } else {
          // Shorter than kQuiet because it runs for every client outside the sender's group: 65
          // reads over the six rounds, about 3 s instead of nearly 20.
          WsEvent e = members[h][i]->read(milliseconds(50));
          EXPECT_EQ(e.kind, WsEvent::Kind::timeout) << "leaked into another room: " << e.data;
        }
      }
    }
  }
}

// The sender is left out by connection, not by alias: if aliases were compared, neither twin would
// hear the other.
TEST_F(RelayTest, MembersWithTheSameAliasAreTwoMembers) {
  auto first = join("/ws?room=twins&alias=ann");
  auto second = join("/ws?room=twins&alias=ann");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->sendText("one"));
  expectText(*second, "ann: one");
  ASSERT_TRUE(second->sendText("two"));
  expectText(*first, "ann: two");
}

TEST_F(RelayTest, RoomOutlivesItsMembersOnlyAsANewRoom) {
  {
    auto a = join("/ws?room=brief&alias=a");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->sendText("alone"));  // nobody to hear it
    expectNothing(*a);
    ASSERT_TRUE(a->close());
  }
  auto b = join("/ws?room=brief&alias=b");
  auto c = join("/ws?room=brief&alias=c");
  ASSERT_TRUE(b && c);
  // "alone" must not be kept for later members. For c the same follows from the next check, whose
  // first event has to be "b: fresh".
  expectNothing(*b);
  ASSERT_TRUE(b->sendText("fresh"));
  expectText(*c, "b: fresh");
}

// Two senders, two listeners: both listeners see one common order.
TEST_F(RelayTest, EveryMemberSeesOneOrder) {
  auto s1 = join("/ws?room=order&alias=s1");
  auto s2 = join("/ws?room=order&alias=s2");
  auto l1 = join("/ws?room=order&alias=l1");
  auto l2 = join("/ws?room=order&alias=l2");
  ASSERT_TRUE(s1 && s2 && l1 && l2);
  // Eight messages from each sender stay below the burst of twenty, so the rate limit does not
  // slow the test.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(s1->sendText(std::to_string(i)));
    ASSERT_TRUE(s2->sendText(std::to_string(i)));
  }
  std::vector<std::string> seen[2];
  for (int i = 0; i < 16; ++i) {
    for (int l = 0; l < 2; ++l) {
      WsEvent e = (l == 0 ? l1 : l2)->read(kWait);
      ASSERT_EQ(e.kind, WsEvent::Kind::message);
      seen[l].push_back(e.data);
    }
  }
  // How the two senders interleave is not fixed, so the listeners are compared with each other and
  // not with a set sequence.
  EXPECT_EQ(seen[0], seen[1]);
  // Each sender's own messages keep their order.
  std::vector<std::string> fromS1;
  for (const std::string& m : seen[0]) {
    if (m.rfind("s1: ", 0) == 0) fromS1.push_back(m);
  }
  ASSERT_EQ(fromS1.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fromS1[static_cast<std::size_t>(i)], "s1: " + std::to_string(i));
}

TEST_F(RelayTest, MessageOfExactlyTheLimitIsRelayedAndTheNextWaitsForTheByteBucket) {
  auto sender = join("/ws?room=big&alias=s");
  auto listener = join("/ws?room=big&alias=l");
  ASSERT_TRUE(sender && listener);
  const std::string first(1048576, 'a');
  std::string second(1048576, 'b');
  // Among identical bytes a misplaced piece would go unnoticed; the capital shows whether the
  // start of the message is still at the start.
  second[0] = 'B';
  sender->setAutoFragment(false);  // one frame
  ASSERT_TRUE(sender->sendText(first));
  WsEvent e = listener->read(milliseconds(10000));
  // Taken once the first message has arrived, when the bucket may already be refilling, so the
  // measured wait can fall somewhat short of the full 4 s; the check below asks for 3.
  auto firstAt = Clock::now();
  ASSERT_EQ(e.kind, WsEvent::Kind::message) << e.error;
  // The 3 bytes are "s: ". The limit applies to what the sender wrote, so the relayed message may
  // be longer than 1048576 bytes.
  EXPECT_EQ(e.data.size(), first.size() + 3);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a mebibyte each.
  EXPECT_TRUE(e.data == "s: " + first) << "first message altered";

  sender->setAutoFragment(true);  // frames of 4 KiB
  ASSERT_TRUE(sender->sendBinary(second));
  e = listener->read(milliseconds(15000));
  auto secondAt = Clock::now();
  ASSERT_EQ(e.kind, WsEvent::Kind::message) << e.error;
  EXPECT_TRUE(e.data == "s: " + second) << "second message altered";
  // 1 MiB at 256 KiB/s: about 4 s.
  EXPECT_GE(duration<double>(secondAt - firstAt).count(), 3.0);
}

TEST_F(RelayTest, TheAliasOfEveryRelayedFrameCountsAgainstTheByteRate) {
  // Empty messages under an alias of 512 KiB: each relayed frame costs two seconds of the
  // byte rate, so after the bucket's first megabyte they come one every two seconds, well
  // below the message rate's burst of twenty.
  const std::string alias(524288, 'a');
  auto sender = join("/ws?room=alias&alias=" + alias);
  auto listener = join("/ws?room=alias&alias=l");
  ASSERT_TRUE(sender && listener);
  auto start = Clock::now();
  // The messages carry no payload of their own, so any delay the listener sees comes from the
  // alias.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender->sendText(""));
  std::vector<double> at;
  for (int i = 0; i < 5; ++i) {
    WsEvent e = listener->read(milliseconds(15000));
    ASSERT_EQ(e.kind, WsEvent::Kind::message) << i << ": " << e.error;
    EXPECT_TRUE(e.data == alias + ": ") << "message " << i << " altered";
    at.push_back(duration<double>(Clock::now() - start).count());
  }
  // One frame of 524290 bytes fits into the full bucket of 1 MiB, so the first goes out without
  // waiting.
  EXPECT_LT(at[0], 1.0);
  // About 4 s (1 MiB of burst, then 256 KiB a second).
  EXPECT_GE(at[4], 3.0) << "the alias went out without being charged";
}

struct Oversize {
  std::string name;
  std::vector<std::string> frames;
};

// Each case is exactly one byte over the limit of 1048576: in a single frame, as 2 x 524288 + 1,
// or as 256 x 4096 + 1. In the fragmented cases no frame is too big by itself; only the running
// total, passed with the last byte, can give the message away.
std::vector<Oversize> oversizeMessages() {
  const std::string half(524288, 'x');
  FrameBits more{false, 0, true};
  return {
      {"one frame", {clientFrame(kText, std::string(1048577, 'x'))}},
      {"binary frame", {clientFrame(kBinary, std::string(1048577, 'x'))}},
      {"fragments", {clientFrame(kText, half, more), clientFrame(kContinuation, half, more),
                     clientFrame(kContinuation, "y")}},
      {"many fragments", [] {
         std::vector<std::string> frames;
         FrameBits partial{false, 0, true};
         for (int i = 0; i < 256; ++i) {
           frames.push_back(clientFrame(i == 0 ? kBinary : kContinuation, std::string(4096, 'z'), partial));
         }
         frames.push_back(clientFrame(kContinuation, "z"));
         return frames;
       }()},
  };
}

TEST_F(RelayTest, MessageOverTheLimitClosesWith1009AndIsNotRelayed) {
  auto listener = join("/ws?room=over&alias=l");
  ASSERT_TRUE(listener);
  for (const Oversize& c : oversizeMessages()) {
    SCOPED_TRACE(c.name);
    // The server closes the connection over each oversized message, so every case needs a new
    // sender; the listener stays through all of them.
    RawClient sender = joinRaw("/ws?room=over&alias=s");
    for (const std::string& frame : c.frames) {
      if (!sender.send(frame)) break;  // the server may close before it has everything
    }
    auto close = sender.readFrame();
    ASSERT_TRUE(close) << close.error().message();
    EXPECT_EQ(close->opcode, kClose);
    EXPECT_EQ(close->payload, closePayload(1009)) << "status 1009 and no reason";
    EXPECT_TRUE(sender.readUntilClosed());
    // Neither the whole message nor the fragments that came before the limit was passed may reach
    // the room.
    expectNothing(*listener);
  }
  // The listener's room still works.
  auto other = join("/ws?room=over&alias=o");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->sendText("after"));
  expectText(*listener, "o: after");
}

TEST_F(RelayTest, MessageRateIsTwentyAtOnceThenFiveASecond) {
  auto sender = join("/ws?room=rate&alias=s");
  auto listener = join("/ws?room=rate&alias=l");
  ASSERT_TRUE(sender && listener);
  // Started before the first send, so the times below include the sending, during which tokens
  // already come back.
  auto start = Clock::now();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(sender->sendText(std::to_string(i)));
  std::vector<double> at;
  for (int i = 0; i < 25; ++i) {
    WsEvent e = listener->read(kWait);
    ASSERT_EQ(e.kind, WsEvent::Kind::message);
    // Messages over the rate are held back, not dropped: all 25 arrive, in order.
    EXPECT_EQ(e.data, "s: " + std::to_string(i));
    at.push_back(duration<double>(Clock::now() - start).count());
  }
  EXPECT_LT(at[19], 1.0) << "the burst of 20 comes at once";
  EXPECT_GE(at[20], 0.1) << "the 21st waits for a token";
  // Five tokens at 5 a second put the last message at about 1 s; 0.7 allows for tokens gained
  // while sending, and 3.0 below for a slow machine.
  EXPECT_GE(at[24], 0.7) << "the last five come one per 200 ms";
  EXPECT_LT(at[24], 3.0);
}

}  // namespace
}  // namespace quorvel::test
