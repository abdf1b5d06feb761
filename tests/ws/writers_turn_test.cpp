// The writers of one event loop: a busy writer waits for a coalescing window and sends what
// it gathered in one write, a quiet one runs at once, and the
// writes of several connections go out in one batched submission where the kernel allows
// it, a partial one going on directly; a carried loop's writers run in its carrier's turns.
#include "net/loop_turn.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/send_batch.h"
#include "support/stream_pair.h"
#include "test_connection.h"

namespace quorvel::ws {
namespace {

using namespace std::chrono_literals;
using test::runUntil;
using test::StreamPair;
using test::CountedFrame;
using test::TestConnection;

// The writers' clock (Timing::now), moved by the tests: whether a writer is busy depends on it
// alone, never on how long the test's steps took.
net::Timing::Clock::time_point writersNow;
net::Timing::Clock::time_point readWritersNow() { return writersNow; }

class WritersTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writersNow = net::Timing::Clock::time_point(1h);  // long after every writer's last write (0)
    timing.now = &readWritersNow;
  }
  std::shared_ptr<TestConnection> open(StreamPair& pair) {
    if (!boost::asio::has_service<net::LoopTurn>(loop)) boost::asio::make_service<net::LoopTurn>(loop, timing);
    auto connection = std::make_shared<TestConnection>(pair.takeStream(), 1 << 20, 0);
    connection->start();
    return connection;
  }
  CountedFrame& frame(std::string payload) {
    return frames.emplace_back(test::serverFrame(Opcode::Text, payload));
  }
  static void queue(TestConnection& connection, SharedFrame& frame) { connection.queue(frame); }

  net::Timing timing;
  std::deque<CountedFrame> frames;
  boost::asio::io_context loop;
};

TEST_F(WritersTurnTest, ABusyWriterWaitsForTheWindowAQuietOneRunsAtOnce) {
  // Long enough that the test's own steps surely fit into the window.
  timing.coalesceWindow = 200ms;
  timing.busyWriterSpan = 200ms;
  StreamPair pair(loop);
  auto connection = open(pair);
  CountedFrame& a = frame("a");
  queue(*connection, a);
  loop.restart();
  loop.poll();
  ASSERT_EQ(pair.sends().size(), 1u) << "a writer that has not written lately waits for nothing";
  EXPECT_EQ(a.releases, 1);

  CountedFrame& b = frame("bb");
  CountedFrame& c = frame("ccc");
  queue(*connection, b);
  loop.restart();
  loop.poll();  // the window opens
  queue(*connection, c);
  loop.poll();
  EXPECT_EQ(pair.sends().size(), 1u) << "written again before the window ended";

  ASSERT_TRUE(runUntil(loop, [&] { return pair.sends().size() == 2; }));
  EXPECT_EQ(pair.sends()[1].buffers, 2);
  EXPECT_EQ(pair.sends()[1].result.bytes, b.bytes().size() + c.bytes().size());
  pair.readAvailable();
  EXPECT_EQ(pair.received(), std::string(a.bytes()) + std::string(b.bytes()) + std::string(c.bytes()));
  EXPECT_EQ(b.releases + c.releases, 2);

  // Quiet for longer than the span, the writer runs at once again.
  writersNow += timing.busyWriterSpan + 1ms;
  CountedFrame& d = frame("d");
  queue(*connection, d);
  loop.restart();
  loop.poll();
  ASSERT_EQ(pair.sends().size(), 3u);
  EXPECT_EQ(d.releases, 1);
}

TEST_F(WritersTurnTest, AWriterThatWaitedForItsSocketCountsAsBusy) {
  timing.coalesceWindow = 200ms;
  timing.busyWriterSpan = 100ms;
  StreamPair pair(loop);
  pair.shrinkBuffers();
  auto connection = open(pair);
  CountedFrame& big = frame(std::string(256 * 1024, 'x'));
  queue(*connection, big);
  loop.restart();
  loop.poll();
  ASSERT_FALSE(pair.sends().empty());
  ASSERT_LT(pair.sends()[0].result.bytes, big.bytes().size()) << "the socket must fill";

  // Its turn is long over when the peer reads on; the rest then goes out after a socket wait,
  // which counts as its last write.
  writersNow += timing.busyWriterSpan + 1ms;
  ASSERT_TRUE(runUntil(loop, [&] {
    pair.readAvailable();
    return pair.received().size() == big.bytes().size();
  }));
  std::size_t sendsBefore = pair.sends().size();
  CountedFrame& next = frame("next");
  queue(*connection, next);
  loop.restart();
  loop.poll();
  EXPECT_EQ(pair.sends().size(), sendsBefore) << "written before the window ended";
  ASSERT_TRUE(runUntil(loop, [&] { return pair.sends().size() > sendsBefore; }));
  EXPECT_EQ(next.releases, 1);
}

TEST_F(WritersTurnTest, WritersOfOneWindowSendTogetherAndAPartialSendGoesOnDirectly) {
  bool batching = net::SendBatch::create().batch != nullptr;
  std::deque<StreamPair> pairs;
  std::vector<std::shared_ptr<TestConnection>> connections;
  for (int i = 0; i < 3; ++i) {
    StreamPair& pair = pairs.emplace_back(loop);
    if (i == 0) pair.shrinkBuffers();
    connections.push_back(open(pair));
  }
  std::string bigPayload(256 * 1024, 'x');
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    CountedFrame& f = frame(i == 0 ? bigPayload : "to " + std::to_string(i));
    queue(*connections[static_cast<std::size_t>(i)], f);
    expected.emplace_back(f.bytes());
  }

  ASSERT_TRUE(runUntil(loop, [&] {
    bool all = true;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      pairs[i].readAvailable();
      all = all && pairs[i].received().size() >= expected[i].size();
    }
    return all;
  }));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pairs[i].received() == expected[i]);
    const auto& sends = pairs[i].sends();
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends[0].batched, batching) << "the window's first sends go out in one batch";
    if (i == 0) {
      EXPECT_LT(sends[0].result.bytes, expected[0].size());
      for (std::size_t k = 1; k < sends.size(); ++k) EXPECT_FALSE(sends[k].batched) << "the rest goes on directly";
    } else {
      EXPECT_EQ(sends.size(), 1u);
    }
  }
  for (const CountedFrame& f : frames) EXPECT_EQ(f.releases, 1);
}

// A loop carried by another's thread sends through the carrier's turn; a writer that
// reached the carrier's turn just as its loop left is sent by its own loop, never by the
// carrier, which may by then run on another thread.
TEST_F(WritersTurnTest, AJoinedQueueSendsThroughItsCarrierAndAWriterLeftOverGoesBackToItsOwn) {
  timing.busyWriterSpan = 0ms;  // every turn at once: no window to wait for
  boost::asio::io_context carried;
  net::LoopTurn& carrier = boost::asio::make_service<net::LoopTurn>(loop, timing);
  net::LoopTurn& own = boost::asio::make_service<net::LoopTurn>(carried, timing);
  StreamPair pair(carried);
  auto connection = std::make_shared<TestConnection>(pair.takeStream(), 1 << 20, 0);
  connection->start();
  own.carriedBy(&carrier);

  CountedFrame& a = frame("a");
  queue(*connection, a);
  carried.poll();
  EXPECT_TRUE(pair.sends().empty()) << "sent by its own loop while carried";
  loop.poll();
  ASSERT_EQ(pair.sends().size(), 1u);
  EXPECT_EQ(a.releases, 1);

  CountedFrame& b = frame("b");
  queue(*connection, b);  // into the carrier's turn
  own.carriedBy(nullptr);
  loop.restart();
  loop.poll();
  EXPECT_EQ(pair.sends().size(), 1u) << "the carrier sent a writer of a loop it no longer carries";
  carried.restart();
  carried.poll();
  ASSERT_EQ(pair.sends().size(), 2u);
  pair.readAvailable();
  EXPECT_EQ(pair.received(), std::string(a.bytes()) + std::string(b.bytes()));
  EXPECT_EQ(b.releases, 1);
}

}  // namespace
}  // namespace quorvel::ws
