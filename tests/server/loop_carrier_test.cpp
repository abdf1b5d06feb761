#include "server/loop_carrier.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "net/asio_path.h"
#include "net/loop_turn.h"
#include "net/reading_wait.h"
#include "net/socket.h"

namespace quorvel::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// A writer that records where its turn ran: on its own loop (inside that loop's handler or
// poll), or in another loop's turn.
class WhereItRan final : public net::TurnWriter {
 public:
  explicit WhereItRan(asio::io_context& own) : own_(own) {}
  net::LoopTurn& ownTurn() override { return net::LoopTurn::of(own_); }
  // Never asked: a turn of one writer only flushes it.
  net::Transport& transport() override { std::abort(); }
  int nextWrite(iovec*, bool*) override { return 0; }
  bool afterWrite(net::IoResult) override { return false; }
  void flush() override { ran.set_value({std::this_thread::get_id(), own_.get_executor().running_in_this_thread()}); }

  struct Run {
    std::thread::id thread;
    bool insideItsOwnLoop = false;
  };
  std::promise<Run> ran;

 private:
  asio::io_context& own_;
};

// Two loops served by a carrier on a thread of the test's, as the server serves them.
class LoopCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net::usesAsioInternals()) GTEST_SKIP() << "Asio's public path carries no loop: every loop has its own thread";
    for (int i = 0; i < 2; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*loops.back()));
      asio::steady_timer makesTheReactor(*loops.back());
    }
    carrier = std::make_unique<LoopCarrier>(loops);
    first = std::thread([this] {
      firstId = std::this_thread::get_id();
      carrier->run();
    });
    ASSERT_TRUE(eventually([&] { return firstId != std::thread::id() && carrier->ownThreads() == 0u; }));
  }
  void TearDown() override {
    if (!first.joinable()) return;
    loops[0]->stop();
    first.join();
    carrier.reset();
  }

  // Runs `work` on loop `index` and waits for the thread it ran on.
  std::thread::id runOn(std::size_t index) {
    std::promise<std::thread::id> ran;
    asio::post(*loops[index], [&] { ran.set_value(std::this_thread::get_id()); });
    auto seen = ran.get_future();
    EXPECT_EQ(seen.wait_for(10s), std::future_status::ready);
    return seen.get();
  }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<LoopCarrier> carrier;
  std::thread first;
  std::atomic<std::thread::id> firstId{};
};

TEST_F(LoopCarrierTest, ACarriedLoopRunsPostsTimersAndSocketsOnTheFirstThread) {
  EXPECT_EQ(runOn(1), firstId.load());

  asio::steady_timer timer(*loops[1], 20ms);
  std::promise<std::thread::id> fired;
  timer.async_wait([&](const boost::system::error_code&) { fired.set_value(std::this_thread::get_id()); });
  auto firedOn = fired.get_future();
  ASSERT_EQ(firedOn.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(firedOn.get(), firstId.load());

  // The read starts on the loop's thread and finds the socket empty, so it waits in the
  // carried loop's reactor: only that reactor's event can complete it once the byte comes.
  asio::local::stream_protocol::socket ours(*loops[1]), peer(*loops[0]);
  asio::local::connect_pair(ours, peer);
  char byte = 0;
  std::promise<void> waiting;
  std::promise<std::thread::id> read;
  asio::post(*loops[1], [&] {
    asio::async_read(ours, asio::buffer(&byte, 1),
                     [&](const boost::system::error_code&, std::size_t) { read.set_value(std::this_thread::get_id()); });
    waiting.set_value();
  });
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(::write(peer.native_handle(), "x", 1), 1);
  auto readOn = read.get_future();
  ASSERT_EQ(readOn.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(readOn.get(), firstId.load());
  EXPECT_EQ(byte, 'x');
}

TEST_F(LoopCarrierTest, ReleasedLoopRunsOnItsOwnThreadAndComesBack) {
  carrier->release(1);
  ASSERT_TRUE(eventually([&] { return carrier->ownThreads() == 1u; }));
  EXPECT_NE(runOn(1), firstId.load());
  carrier->carry(1);
  ASSERT_TRUE(eventually([&] { return carrier->ownThreads() == 0u; }));
  EXPECT_EQ(runOn(1), firstId.load());
}

// A carried loop's writers run in the first loop's turns, outside the carried loop's own
// handlers; released, they run in their own loop's turns on its thread.
TEST_F(LoopCarrierTest, ACarriedLoopsWritersRunInTheFirstLoopsTurn) {
  auto writer = std::make_shared<WhereItRan>(*loops[1]);
  auto runWriter = [&] {
    writer->ran = {};
    auto seen = writer->ran.get_future();
    net::LoopTurn::of(*loops[1]).schedule(writer);
    EXPECT_EQ(seen.wait_for(10s), std::future_status::ready);
    return seen.get();
  };
  WhereItRan::Run carried = runWriter();
  EXPECT_EQ(carried.thread, firstId.load());
  EXPECT_FALSE(carried.insideItsOwnLoop) << "in its own loop's turn, not the first loop's";

  carrier->release(1);
  ASSERT_TRUE(eventually([&] { return carrier->ownThreads() == 1u; }));
  WhereItRan::Run own = runWriter();
  EXPECT_NE(own.thread, firstId.load());
  EXPECT_TRUE(own.insideItsOwnLoop);
}

// A reading wait of a carried loop completes inside the first loop's turn: work it defers
// to the first loop's turn runs at the end of that reading, on the first thread.
class DefersIntoTheFirstLoop final : public net::ReadingWaitTarget, public net::AfterReadyEvents {
 public:
  explicit DefersIntoTheFirstLoop(asio::io_context& first) : first_(first) {}
  void onReadingWait(const boost::system::error_code& ec, char*, std::size_t, bool) override {
    read.set_value(!ec);
    deferred.set_value(net::LoopTurn::of(first_).deferToEndOfReading(*this));
  }
  void afterReadyEvents(bool) override { ranAtTheEnd.set_value(std::this_thread::get_id()); }

  std::promise<bool> read, deferred;
  std::promise<std::thread::id> ranAtTheEnd;

 private:
  asio::io_context& first_;
};

TEST_F(LoopCarrierTest, ACarriedLoopsReadingDefersIntoTheFirstLoopsTurn) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto target = std::make_shared<DefersIntoTheFirstLoop>(*loops[0]);
  std::optional<net::Socket> socket;
  // Everything of the socket happens on its loop, which the first thread runs.
  auto onCarriedLoop = [&](const std::function<void()>& work) {
    std::promise<void> done;
    asio::post(*loops[1], [&] {
      work();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  };
  onCarriedLoop([&] {
    boost::system::error_code ec;
    socket.emplace(net::Socket::adopt(*loops[1], asio::ip::tcp::v4(), fds[0], ec));
    net::startReadingWait(net::LoopTurn::of(*loops[1]), *socket, target);
  });
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto read = target->read.get_future();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(read.get());
  EXPECT_TRUE(target->deferred.get_future().get()) << "the carried loop's reading is not in the first loop's turn";
  auto ran = target->ranAtTheEnd.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.get(), firstId.load());
  onCarriedLoop([&] { socket.reset(); });
  ::close(fds[1]);
}

// Handlers posted from another thread all run, once each and one at a time, while the loop
// changes threads back and forth under them.
TEST_F(LoopCarrierTest, HandingOverLosesAndOverlapsNothing) {
  constexpr int total = 20000;
  std::atomic<int> ran{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::thread producer([&] {
    for (int i = 0; i < total; ++i) {
      asio::post(*loops[1], [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ran.fetch_add(1);
        inside.fetch_sub(1);
      });
      if (i % 64 == 0) std::this_thread::sleep_for(50us);
    }
  });
  bool handedOver = true;
  for (int round = 0; round < 10 && handedOver; ++round) {
    carrier->release(1);
    handedOver = eventually([&] { return carrier->ownThreads() == 1u; });
    carrier->carry(1);
    handedOver = handedOver && eventually([&] { return carrier->ownThreads() == 0u; });
  }
  producer.join();
  EXPECT_TRUE(handedOver);
  EXPECT_TRUE(eventually([&] { return ran.load() == total; })) << ran.load();
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace quorvel::server
