// When an event loop sets up its batched sends: at its first writers' turn, again later after
// a failure that may pass (descriptors or memory short), never again after one that won't.
// The turn's clock is the test's, moved by hand: the pauses take no time.
#include "net/loop_turn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "net/stream.h"
#include "net/transport.h"
#include "test_connection.h"

namespace quorvel::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int attempts = 0;
net::BatchCreation shortOfDescriptors() {
  ++attempts;
  return {nullptr, true};
}
net::BatchCreation unsuitedKernel() {
  ++attempts;
  return {nullptr, false};
}
net::BatchCreation theRealOne() {
  ++attempts;
  return net::SendBatch::create();
}

net::Timing::Clock::time_point turnNow;
net::Timing::Clock::time_point readTurnNow() { return turnNow; }

// A writers' turn every 100 ms of the turn's clock for `span`, each running the idle
// connection's writer; returns how often the loop tried to make its batch.
int attemptsOver(net::LoopTurn::BatchFactory factory, std::chrono::milliseconds span) {
  attempts = 0;
  asio::io_context loop;
  turnNow = net::Timing::Clock::time_point(std::chrono::hours(1));
  net::Timing timing;
  timing.now = &readTurnNow;
  asio::make_service<net::LoopTurn>(loop, timing, factory);
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(loop);
  client.connect(acceptor.local_endpoint());
  net::Socket accepted(loop);
  acceptor.accept(accepted);
  int fd = accepted.native_handle();
  auto stream = std::make_unique<net::Stream>(std::move(accepted), client.local_endpoint(),
                                              std::make_unique<net::PlainTransport>(fd));
  auto connection = std::make_shared<test::TestConnection>(std::move(stream), 1024, 0);
  for (auto end = turnNow + span; turnNow < end; turnNow += std::chrono::milliseconds(100)) {
    connection->writer.wake();  // quiet since the last turn: the turn runs at once
    loop.restart();
    loop.poll();
  }
  return attempts;
}

TEST(BatchRetryTest, ABatchRefusedForWantOfDescriptorsIsTriedAgainAfterAPause) {
  // Attempts at the first turn, then after one second, then after two more.
  EXPECT_EQ(attemptsOver(&shortOfDescriptors, std::chrono::milliseconds(900)), 1) << "tried again without a pause";
  EXPECT_EQ(attemptsOver(&shortOfDescriptors, std::chrono::milliseconds(2900)), 2) << "the pause did not grow";
  EXPECT_EQ(attemptsOver(&shortOfDescriptors, std::chrono::milliseconds(3100)), 3) << "never tried again";
}

TEST(BatchRetryTest, AKernelWithoutASuitableRingOrAMadeBatchEndsTheAttempts) {
  EXPECT_EQ(attemptsOver(&unsuitedKernel, std::chrono::milliseconds(1200)), 1);
  EXPECT_EQ(attemptsOver(&theRealOne, std::chrono::milliseconds(1200)), 1);
}

}  // namespace
}  // namespace quorvel::ws
