// The writer of one WebSocket connection, over a socket pair the test holds the other end
// of, with deadlines shortened through the loop's Timing: partial writes, the drop of a
// member that stopped reading, and the order of the last frames when the connection closes.
#include "test_connection.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/stream_pair.h"
#include "support/ws_frames.h"
#include "net/loop_turn.h"

namespace quorvel::ws {
namespace {

using namespace std::chrono_literals;
using test::runUntil;
using test::StreamPair;
using test::CountedFrame;
using test::TestConnection;
using Clock = std::chrono::steady_clock;

// A frame too big for the shrunk socket buffers, with bytes that show their place.
std::string bigFrame() {
  std::string payload(256 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  return test::serverFrame(Opcode::Binary, payload);
}

// "opcode:payload size" of each complete frame in `bytes`, then "cut" if a frame is incomplete.
std::vector<std::string> frameList(std::string bytes) {
  std::vector<std::string> list;
  while (auto f = test::takeFrame(bytes)) list.push_back(std::to_string(f->opcode) + ":" + std::to_string(f->payload.size()));
  if (!bytes.empty()) list.push_back("cut");
  return list;
}

bool blocked(const StreamPair& pair) {
  return !pair.sends().empty() && pair.sends().back().result.status == net::IoStatus::wantWrite;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The loop's writers get `timing`: set it before the first open().
  std::shared_ptr<TestConnection> open(StreamPair& pair) {
    if (!boost::asio::has_service<net::LoopTurn>(loop)) boost::asio::make_service<net::LoopTurn>(loop, timing);
    auto connection = std::make_shared<TestConnection>(pair.takeStream(), 1 << 20, 0);
    connection->start();
    return connection;
  }
  CountedFrame& frame(std::string bytes) { return frames.emplace_back(std::move(bytes)); }
  static void queue(TestConnection& connection, SharedFrame& frame) { connection.queue(frame); }

  net::Timing timing;
  std::deque<CountedFrame> frames;  // outlive the loop, whose connections may still hold them
  boost::asio::io_context loop;
};

TEST_F(ConnectionTest, PartialWriteGoesOnWhenThePeerReadsOn) {
  StreamPair pair(loop);
  pair.shrinkBuffers();
  auto connection = open(pair);
  CountedFrame& big = frame(bigFrame());
  queue(*connection, big);

  ASSERT_TRUE(runUntil(loop, [&] { return blocked(pair); }));
  const test::SendRecord& first = pair.sends().front();
  ASSERT_EQ(first.result.status, net::IoStatus::ok);
  EXPECT_LT(first.result.bytes, big.bytes().size()) << "the first write is partial";
  EXPECT_EQ(big.releases, 0) << "a frame is held until its last byte is out";

  ASSERT_TRUE(runUntil(loop, [&] {
    pair.readAvailable();
    return pair.received().size() >= big.bytes().size();
  }));
  EXPECT_TRUE(pair.received() == big.bytes()) << "bytes lost, doubled or out of order";
  EXPECT_EQ(big.releases, 1);
  EXPECT_EQ(connection->writeFailures, 0);
  EXPECT_FALSE(pair.ended());
}

TEST_F(ConnectionTest, MemberThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  timing.writeTimeout = 50ms;
  StreamPair pair(loop);
  pair.shrinkBuffers();
  auto connection = open(pair);
  CountedFrame& big = frame(bigFrame());
  CountedFrame& next = frame(test::serverFrame(Opcode::Text, "next"));
  auto start = Clock::now();
  queue(*connection, big);
  queue(*connection, next);

  // Well before the server's own limit of seconds, so the shortened deadline is the one used.
  ASSERT_TRUE(runUntil(loop, [&] { return connection->writeFailures == 1; }, 3s));
  EXPECT_GE(Clock::now() - start, timing.writeTimeout);
  EXPECT_EQ(big.releases, 1);
  EXPECT_EQ(next.releases, 1);
  CountedFrame& late = frame(test::serverFrame(Opcode::Text, "late"));
  EXPECT_FALSE(connection->writer.enqueue(late));
  EXPECT_EQ(late.releases, 1) << "a dropped connection releases new frames at once";

  // The peer finds the end right after the part of the frame that made it out.
  ASSERT_TRUE(runUntil(loop, [&] {
    pair.readAvailable();
    return pair.ended() && connection->finished;
  }));
  EXPECT_LT(pair.received().size(), big.bytes().size());
  EXPECT_TRUE(pair.received() == big.bytes().substr(0, pair.received().size()));
  EXPECT_EQ(connection->readEnds, 1);
  EXPECT_EQ(connection->writeFailures, 1);
}

// Control replies go out at frame boundaries: after the frame being written, before the
// frames queued behind it. A close reply is the last frame; then our side ends.
struct ControlCase {
  std::string name;
  bool behindFrame;  // a big frame is half written, the peer not reading, when the request comes
  std::string request;
  std::uint8_t replyOpcode;
  std::string replyPayload;
  bool closes;
};

TEST_F(ConnectionTest, ControlRepliesGoOutAtFrameBoundariesAndTheCloseLast) {
  timing.controlTimeout = 3s;  // generous: the peer reads on at once
  const std::vector<ControlCase> cases = {
      {"close while idle", false, test::clientFrame(test::kClose, test::closePayload(1000)), test::kClose,
       test::closePayload(1000), true},
      {"close behind a half-written frame", true, test::clientFrame(test::kClose, test::closePayload(1001)),
       test::kClose, test::closePayload(1001), true},
      {"ping behind a half-written frame", true, test::clientFrame(test::kPing, "p"), test::kPong, "p", false},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair(loop);
    pair.shrinkBuffers();
    auto connection = open(pair);
    std::string expected;
    if (c.behindFrame) {
      CountedFrame& big = frame(bigFrame());
      queue(*connection, big);
      expected = big.bytes();
      ASSERT_TRUE(runUntil(loop, [&] { return blocked(pair); }));
    }
    pair.send(c.request);
    if (c.closes) {
      ASSERT_TRUE(runUntil(loop, [&] { return connection->readEnds == 1; }));
      CountedFrame& late = frame(test::serverFrame(Opcode::Text, "late"));
      queue(*connection, late);
      EXPECT_EQ(late.releases, 1) << "nothing is queued after a close reply";
    } else {
      CountedFrame& after = frame(test::serverFrame(Opcode::Text, "after"));
      queue(*connection, after);
      runUntil(loop, [] { return false; }, 20ms);  // the reader takes the ping meanwhile
    }

    expected += test::serverFrame(static_cast<Opcode>(c.replyOpcode), c.replyPayload);
    if (!c.closes) expected += test::serverFrame(Opcode::Text, "after");
    ASSERT_TRUE(runUntil(loop, [&] {
      pair.readAvailable();
      return c.closes ? pair.ended() : pair.received().size() >= expected.size();
    }));
    EXPECT_EQ(frameList(pair.received()), frameList(expected));
    EXPECT_TRUE(pair.received() == expected);
    if (c.closes) {
      pair.closePeer();  // lets a lingering close end at once
      EXPECT_TRUE(runUntil(loop, [&] { return connection->finished; }));
    } else {
      EXPECT_FALSE(pair.ended());
    }
  }
}

// closeWith(): our close frame goes out at the next frame boundary (before the start: first of
// all, once started), frames not yet written are dropped, and the peer's close reply ends the
// connection.
TEST_F(ConnectionTest, CloseWithSendsItsFrameAndEndsOnThePeersReply) {
  timing.controlTimeout = 3s;
  for (bool beforeStart : {false, true}) {
    SCOPED_TRACE(beforeStart ? "before the start" : "after the start");
    if (!boost::asio::has_service<net::LoopTurn>(loop)) boost::asio::make_service<net::LoopTurn>(loop, timing);
    StreamPair pair(loop);
    auto connection = std::make_shared<TestConnection>(pair.takeStream(), 1 << 20, 0);
    CountedFrame& early = frame(test::serverFrame(Opcode::Text, "early"));
    queue(*connection, early);
    std::string expected = beforeStart ? std::string() : std::string(early.bytes());
    if (!beforeStart) {
      connection->start();
      ASSERT_TRUE(runUntil(loop, [&] {
        pair.readAvailable();
        return pair.received().size() >= expected.size();
      }));
    }
    connection->closeWith(1001, "going away");
    runUntil(loop, [] { return false; }, 20ms);  // the close reaches the connection's loop
    if (beforeStart) connection->start();
    CountedFrame& late = frame(test::serverFrame(Opcode::Text, "late"));
    queue(*connection, late);
    expected += test::serverFrame(Opcode::Close, test::closePayload(1001, "going away"));
    ASSERT_TRUE(runUntil(loop, [&] {
      pair.readAvailable();
      return pair.received().size() >= expected.size();
    }));
    EXPECT_EQ(frameList(pair.received()), frameList(expected));
    EXPECT_TRUE(pair.received() == expected);
    EXPECT_EQ(late.releases, 1) << "nothing is written after our close";
    EXPECT_EQ(early.releases, 1) << "written or dropped, exactly once";
    EXPECT_EQ(connection->readEnds, 0) << "reading goes on until the peer answers";

    pair.send(test::clientFrame(test::kClose, test::closePayload(1001)));
    ASSERT_TRUE(runUntil(loop, [&] { return connection->readEnds == 1; }));
    pair.closePeer();
    EXPECT_TRUE(runUntil(loop, [&] { return connection->finished; }));
  }
}

TEST_F(ConnectionTest, CloseReplyThatCannotGoOutEndsTheConnectionAfterTheControlTimeout) {
  timing.controlTimeout = 100ms;
  StreamPair pair(loop);
  pair.shrinkBuffers();
  auto connection = open(pair);
  CountedFrame& big = frame(bigFrame());
  queue(*connection, big);
  ASSERT_TRUE(runUntil(loop, [&] { return blocked(pair); }));
  auto start = Clock::now();
  pair.send(test::clientFrame(test::kClose, test::closePayload(1000)));

  ASSERT_TRUE(runUntil(loop, [&] { return connection->finished; }, 3s));
  EXPECT_GE(Clock::now() - start, timing.controlTimeout);
  EXPECT_EQ(big.releases, 1);
  ASSERT_TRUE(runUntil(loop, [&] {
    pair.readAvailable();
    return pair.ended();
  }));
  EXPECT_LT(pair.received().size(), big.bytes().size()) << "the peer gets part of the frame, then the end";
}

}  // namespace
}  // namespace quorvel::ws
