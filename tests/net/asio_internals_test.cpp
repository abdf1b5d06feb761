// What net/asio_internals.cpp assumes of Boost.Asio's internals, checked through behaviour:
// when an Asio upgrade changes them, these fail rather than the server going quietly wrong.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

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
    startReadingWait(*socket, std::make_shared<Recorder>(seen));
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
TEST_F(AsioInternalsTest, AdoptedSocketIsKnownToBeNonBlocking) { EXPECT_TRUE(socket->native_non_blocking()); }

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
  startReadingWait(*socket, std::make_shared<Recorder>(seen));
  loop.poll();
  EXPECT_TRUE(seen.empty());
  socket->close();
  loop.restart();
  loop.run_for(std::chrono::seconds(5));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.front().ec);
}

}  // namespace
}  // namespace quorvel::net
