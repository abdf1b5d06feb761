// When an event loop sets up its batched sends: at its first window, again later after a
// failure that may pass (descriptors or memory short), never again after one that won't.
#include "ws/writer_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "net/stream.h"
#include "net/transport.h"
#include "ws/connection.h"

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

class Idle final : public Connection {
 public:
  using Connection::Connection;

 private:
  void onMessage(std::string) override {}
  void onReadEnd() override {}
};

// Windows opened one after the other for `span` of time, each running the idle connection's
// writer; returns how often the loop tried to make its batch.
int attemptsOver(WriterQueue::BatchFactory factory, std::chrono::milliseconds span) {
  attempts = 0;
  asio::io_context loop;
  WriterQueue& queue = asio::make_service<WriterQueue>(loop, Timing{}, factory);
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(loop);
  client.connect(acceptor.local_endpoint());
  net::Socket accepted(loop);
  acceptor.accept(accepted);
  int fd = accepted.native_handle();
  auto stream = std::make_unique<net::Stream>(std::move(accepted), client.local_endpoint(),
                                              std::make_unique<net::PlainTransport>(fd));
  auto connection = std::make_shared<Idle>(std::move(stream), 1024, 0);
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    queue.schedule(connection);
    loop.run_for(std::chrono::milliseconds(2));
    loop.restart();
  }
  return attempts;
}

TEST(BatchRetryTest, ABatchRefusedForWantOfDescriptorsIsTriedAgainAfterAPause) {
  // Hundreds of windows; attempts at the first, then after one second, then after three.
  int n = attemptsOver(&shortOfDescriptors, std::chrono::milliseconds(2500));
  EXPECT_GE(n, 2) << "never tried again";
  EXPECT_LE(n, 3) << "tried again without a pause";
}

TEST(BatchRetryTest, AKernelWithoutASuitableRingOrAMadeBatchEndsTheAttempts) {
  EXPECT_EQ(attemptsOver(&unsuitedKernel, std::chrono::milliseconds(1200)), 1);
  EXPECT_EQ(attemptsOver(&theRealOne, std::chrono::milliseconds(1200)), 1);
}

}  // namespace
}  // namespace quorvel::ws
