// What net/asio_internals.cpp assumes of Boost.Asio's internals, checked through behaviour:
// when an Asio upgrade changes them, these fail rather than the server going quietly wrong.
// The contracts both paths keep (net/asio_path.h) are checked on the public path as well.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "net/asio_path.h"
#include "net/carried_loop.h"
#include "net/loop_turn.h"
#include "net/reading_wait.h"
#include "net/socket.h"

namespace quorvel::net {
namespace {

struct Seen {
  boost::system::error_code ec;
  std::string data;
  bool drained = false;
};

class Recorder final : public ReadingWaitTarget {
 public:
  explicit Recorder(std::vector<Seen>& seen) : seen_(seen) {}
  void onReadingWait(const boost::system::error_code& ec, char* data, std::size_t size, bool drained) override {
    seen_.push_back({ec, std::string(data, ec ? 0 : size), drained});
  }

 private:
  std::vector<Seen>& seen_;
};

class AsioInternalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    boost::system::error_code ec;
    socket.emplace(Socket::adopt(loop, boost::asio::ip::tcp::v4(), fds[0], ec));
    ASSERT_FALSE(ec) << ec.message();
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }
  // Starts one wait and runs the loop until it completes.
  Seen waitOnce() {
    std::vector<Seen> seen;
    startReadingWait(LoopTurn::of(loop), *socket, std::make_shared<Recorder>(seen));
    loop.restart();
    while (seen.empty() && loop.run_one() > 0) {
    }
    return seen.empty() ? Seen{boost::asio::error::timed_out, "", false} : seen.front();
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  boost::asio::io_context loop;
  std::optional<Socket> socket;
  int peer = -1;
};

// adopt() marks the descriptor non-blocking in Asio's own state, without a system call.
TEST_F(AsioInternalsTest, AdoptedSocketIsKnownToBeNonBlocking) {
  if (!usesAsioInternals()) GTEST_SKIP() << "Asio's public path learns it on the first operation";
  EXPECT_TRUE(socket->native_non_blocking());
}

// The reactor runs our read operation: short reads report a drained socket, full ones don't,
// the peer's close is eof, and our own close completes a pending wait with an error.
TEST_F(AsioInternalsTest, ReadingWaitReadsDrainsAndEnds) {
  send("hi");
  Seen first = waitOnce();
  EXPECT_FALSE(first.ec) << first.ec.message();
  EXPECT_EQ(first.data, "hi");
  EXPECT_TRUE(first.drained);

  send(std::string(readingWaitBytes + 10, 'x'));
  Seen full = waitOnce();
  EXPECT_EQ(full.data.size(), readingWaitBytes);
  EXPECT_FALSE(full.drained);
  Seen rest = waitOnce();
  EXPECT_EQ(rest.data.size(), 10u);
  EXPECT_TRUE(rest.drained);

  ::close(peer);
  peer = -1;
  EXPECT_EQ(waitOnce().ec, boost::asio::error::eof);
}

TEST_F(AsioInternalsTest, ClosingTheSocketCompletesAPendingWait) {
  std::vector<Seen> seen;
  startReadingWait(LoopTurn::of(loop), *socket, std::make_shared<Recorder>(seen));
  loop.poll();
  EXPECT_TRUE(seen.empty());
  socket->close();
  loop.restart();
  loop.run_for(std::chrono::seconds(5));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.front().ec);
}

// Closes every other socket from the first wait to complete, while the others' events are
// queued for the same pass, and asks for the idle states back right there: a state freed
// under a queued event must outlive it. Sanitizer builds catch a use after free here.
class CloserOfAll final : public ReadingWaitTarget {
 public:
  CloserOfAll(boost::asio::io_context& loop, std::vector<Socket>& sockets, int& calls)
      : loop_(loop), sockets_(sockets), calls_(calls) {}
  void onReadingWait(const boost::system::error_code&, char*, std::size_t, bool) override {
    if (calls_++ > 0) return;
    for (Socket& s : sockets_) s.close();
    releaseIdleReactorMemory(loop_);
  }

 private:
  boost::asio::io_context& loop_;
  std::vector<Socket>& sockets_;
  int& calls_;
};

TEST_F(AsioInternalsTest, IdleStatesGoBackWithoutHarmingWhatRunsOn) {
  for (int round = 0; round < 3; ++round) {
    std::vector<Socket> sockets;
    std::vector<int> peers;
    for (int i = 0; i < 32; ++i) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
      boost::system::error_code ec;
      sockets.push_back(Socket::adopt(loop, boost::asio::ip::tcp::v4(), fds[0], ec));
      ASSERT_FALSE(ec) << ec.message();
      peers.push_back(fds[1]);
    }
    int calls = 0;
    auto closer = std::make_shared<CloserOfAll>(loop, sockets, calls);
    for (Socket& s : sockets) startReadingWait(LoopTurn::of(loop), s, closer);
    loop.restart();
    loop.poll();
    for (int p : peers) ASSERT_EQ(::write(p, "x", 1), 1);
    loop.restart();
    loop.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls, 32) << "every wait completes once, data or aborted";
    for (int p : peers) ::close(p);
  }
  // The loop still registers and serves sockets.
  send("after");
  EXPECT_EQ(waitOnce().data, "after");
}

// Work deferred from a reading wait's target runs once, at the end of that reading and before
// anything it posted, when no other event of the same poll is queued: the loop then polls
// next with nothing queued. Behind another ready event it is posted. Work deferred by such
// work joins the same end.
class Deferrer final : public ReadingWaitTarget, public AfterReadyEvents {
 public:
  Deferrer(boost::asio::io_context& loop, std::vector<std::string>& order) : loop_(loop), order_(order) {}
  void onReadingWait(const boost::system::error_code&, char*, std::size_t size, bool) override {
    order_.push_back("read " + std::to_string(size));
    boost::asio::post(loop_, [this] { order_.push_back("posted"); });
    if (!pending_) pending_ = LoopTurn::of(loop_).deferToEndOfReading(*this);
  }
  void afterReadyEvents(bool lastReady) override {
    if (lastReady) {
      work("work");
      // Work deferred by deferred work runs in the same end.
      EXPECT_TRUE(LoopTurn::of(loop_).deferToEndOfReading(chained_));
      return;
    }
    boost::asio::post(loop_, [this] { work("work posted"); });
  }
  void work(const char* how) {
    order_.push_back(how);
    pending_ = false;
  }

 private:
  struct Chained final : AfterReadyEvents {
    explicit Chained(std::vector<std::string>& order) : order(order) {}
    void afterReadyEvents(bool lastReady) override { order.push_back(lastReady ? "chained" : "chained, not last"); }
    std::vector<std::string>& order;
  };

  boost::asio::io_context& loop_;
  std::vector<std::string>& order_;
  bool pending_ = false;
  Chained chained_{order_};
};

TEST(AsioInternalsDeferTest, WorkDeferredFromAReadingRunsAtItsEndWhenNothingElseIsReady) {
  if (!usesAsioInternals()) GTEST_SKIP() << "Asio's public path defers nothing: the caller posts";
  boost::asio::io_context loop(1);  // as the server's loops: one thread each
  std::vector<std::string> order;
  auto deferrer = std::make_shared<Deferrer>(loop, order);
  std::vector<Socket> sockets;
  std::vector<int> peers;
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    boost::system::error_code ec;
    sockets.push_back(Socket::adopt(loop, boost::asio::ip::tcp::v4(), fds[0], ec));
    peers.push_back(fds[1]);
  }
  auto readOnce = [&](std::size_t ready) {
    order.clear();
    for (Socket& s : sockets) startReadingWait(LoopTurn::of(loop), s, deferrer);
    loop.restart();
    loop.poll();
    for (std::size_t i = 0; i < ready; ++i) ASSERT_EQ(::write(peers[i], "ab", 2), 2);
    loop.restart();
    loop.run_for(std::chrono::milliseconds(100));
  };

  readOnce(1);
  EXPECT_EQ(order, (std::vector<std::string>{"read 2", "work", "chained", "posted"}));
  // Two sockets ready in one poll.
  readOnce(2);
  EXPECT_EQ(order, (std::vector<std::string>{"read 2", "read 2", "posted", "work posted", "posted"}));

  // Outside a reading wait, nothing is deferred.
  Deferrer outside(loop, order);
  EXPECT_FALSE(LoopTurn::of(loop).deferToEndOfReading(outside));
  for (int p : peers) ::close(p);
}

// A carrier learns of a carried loop's new events by edges alone: a descriptor still readable
// from before must not complete the next wait, or the carrier would poll on every turn.
TEST(EdgeWatchTest, AWaitCompletesOnANewEdgeOnlyAndStopEndsIt) {
  if (!usesAsioInternals()) GTEST_SKIP() << "Asio's public path carries no loop, so it watches none";
  boost::asio::io_context carrier(1);
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  EdgeWatch watch(carrier);
  ASSERT_TRUE(watch.start(fd));
  std::vector<bool> seen;
  auto waitAndRun = [&] {
    watch.await([&seen](bool readable) { seen.push_back(readable); });
    carrier.restart();
    carrier.run_for(std::chrono::milliseconds(50));
  };
  auto signal = [fd] {
    std::uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  };

  waitAndRun();  // the first wait after start() completes at once
  EXPECT_EQ(seen, std::vector<bool>{true});
  signal();
  waitAndRun();  // the edge came between two waits
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  waitAndRun();  // still readable (nobody read the counter), but no new edge
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  signal();
  carrier.restart();
  carrier.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));

  waitAndRun();
  watch.stop();
  carrier.restart();
  carrier.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true, false}));
  EXPECT_FALSE(watch.started());
  ::close(fd);
}

}  // namespace
}  // namespace quorvel::net
