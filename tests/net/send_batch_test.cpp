// Sends gathered over many sockets in one submission: each send's outcome, in order, as a
// sendmsg of its own would have had it.
#include "net/send_batch.h"

#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {

// Owns both ends of a connected, non-blocking socket pair; -1 marks an end that is not open. A
// copy would close the same descriptors again, so the vectors of pairs below are built at their
// final size.
struct Pair {
  int local = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
      local = fds[0];
      peer = fds[1];
    }
  }
  ~Pair() {
    if (local >= 0) ::close(local);
    if (peer >= 0) ::close(peer);
  }
  std::string received() const {
    std::string out;
    char chunk[4096];
    // The socket does not block, so the loop ends once the buffer is empty. Reading removes the
    // bytes: a second call returns only what arrived since the first.
    for (ssize_t n; (n = ::recv(peer, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }
};

// The iovec borrows the string's storage, so the string must stay alive and unchanged until the
// send has run. The cast is needed because iov_base is not const, though sending only reads from
// it.
iovec bytes(const std::string& s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

class SendBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    batch_ = SendBatch::create().batch;
    if (!batch_) GTEST_SKIP() << "this kernel offers no io_uring; connections send one by one";
  }
  std::unique_ptr<SendBatch> batch_;
};

TEST_F(SendBatchTest, EachSendHasItsOwnOutcomeInOrder) {
  Pair first, full, closed, last;
  std::string filler(4096, 'f');
  // Nobody reads the peer, so this loop ends when the socket takes no more, and the next send
  // would have to wait.
  while (::send(full.local, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  ::close(closed.peer);
  // Keeps the destructor from closing this number again, when it might already belong to another
  // descriptor.
  closed.peer = -1;

  const std::string a = "alpha ", b = "beta", c = "gamma";
  iovec two[2] = {bytes(a), bytes(b)};
  iovec one[1] = {bytes(c)};
  ASSERT_TRUE(batch_->add(first.local, two, 2));
  ASSERT_TRUE(batch_->add(full.local, one, 1));
  ASSERT_TRUE(batch_->add(closed.local, one, 1));
  // Placed behind the two sends that fail, this one shows that a failure does not stop those after
  // it.
  ASSERT_TRUE(batch_->add(last.local, one, 1));
  EXPECT_EQ(batch_->size(), 4u);

  auto results = batch_->run();  // a closed peer must not raise SIGPIPE either
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].status, IoStatus::ok);
  EXPECT_EQ(results[0].bytes, a.size() + b.size());
  EXPECT_EQ(results[1].status, IoStatus::wantWrite);
  EXPECT_EQ(results[2].status, IoStatus::error);
  EXPECT_EQ(results[2].error, EPIPE);
  EXPECT_EQ(results[3].status, IoStatus::ok);
  EXPECT_EQ(batch_->size(), 0u);
  // A failed send is that socket's own outcome and does not make the batch unusable.
  EXPECT_TRUE(batch_->usable());

  EXPECT_EQ(first.received(), "alpha beta");
  EXPECT_EQ(last.received(), "gamma");
}

TEST_F(SendBatchTest, ManyBuffersOfManySendsKeepTheirOrder) {
  // Enough buffers that the batch's own storage grows while sends are added.
  std::vector<Pair> pairs(8);
  // Filled completely before pointers are taken: short strings can keep their characters inside
  // the vector's elements, which move when it grows.
  std::vector<std::string> pieces;
  for (int i = 0; i < 500; ++i) pieces.push_back(std::to_string(i) + ",");
  std::vector<iovec> buffers;
  std::string expected;
  for (const std::string& p : pieces) {
    buffers.push_back(bytes(p));
    expected += p;
  }
  for (Pair& p : pairs) ASSERT_TRUE(batch_->add(p.local, buffers.data(), static_cast<int>(buffers.size())));
  auto results = batch_->run();
  ASSERT_EQ(results.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(results[i].status, IoStatus::ok);
    // 10 pieces of 2 bytes, 90 of 3 and 400 of 4 make 1890 bytes for each send.
    EXPECT_EQ(results[i].bytes, expected.size());
    EXPECT_EQ(pairs[i].received(), expected);
  }
}

TEST_F(SendBatchTest, AFullBatchRefusesMoreAndIsReusedAfterItsRun) {
  std::vector<Pair> pairs(SendBatch::capacity + 1);
  const std::string x = "x";
  iovec one[1] = {bytes(x)};
  for (std::size_t i = 0; i < SendBatch::capacity; ++i) ASSERT_TRUE(batch_->add(pairs[i].local, one, 1));
  // The refused send leaves no trace: the run returns exactly as many results as the capacity.
  EXPECT_FALSE(batch_->add(pairs.back().local, one, 1));
  auto results = batch_->run();
  ASSERT_EQ(results.size(), SendBatch::capacity);
  for (std::size_t i = 0; i < SendBatch::capacity; ++i) {
    EXPECT_EQ(results[i].status, IoStatus::ok);
    EXPECT_EQ(pairs[i].received(), "x");
  }

  // The first pair's earlier "x" was already read, and the last pair never got one from the
  // refused add, so a single "x" at each proves this run sent it.
  ASSERT_TRUE(batch_->add(pairs.front().local, one, 1));
  ASSERT_TRUE(batch_->add(pairs.back().local, one, 1));
  results = batch_->run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, IoStatus::ok);
  EXPECT_EQ(results[1].status, IoStatus::ok);
  EXPECT_EQ(pairs.front().received(), "x");
  EXPECT_EQ(pairs.back().received(), "x");
}

// The first wait for completions fails, as if the kernel had refused it; later ones wait.
int waits = 0;
int firstWaitFails(io_uring* ring, io_uring_cqe** completion) {
  // Fails with a negative errno, as liburing does, and without touching the ring, so the
  // completions stay there to be mistaken for later ones.
  if (waits++ == 0) return -EBADR;
  return io_uring_wait_cqe(ring, completion);
}

TEST(SendBatchWaitTest, AFailedWaitLeavesTheBatchSendingOneByOneWithItsOwnOutcomes) {
  // The counter is global, so it is reset in case the tests are repeated in one process.
  waits = 0;
  auto batch = SendBatch::create(&firstWaitFails).batch;
  if (!batch) GTEST_SKIP() << "this kernel offers no io_uring; connections send one by one";
  const std::string a = "alpha", b = "beta", c = "gamma";
  std::string filler(4096, 'f');

  // The sends go out, but their completions are never taken.
  Pair first, second;
  iovec one[1] = {bytes(a)};
  ASSERT_TRUE(batch->add(first.local, one, 1));
  ASSERT_TRUE(batch->add(second.local, one, 1));
  auto results = batch->run();
  ASSERT_EQ(results.size(), 2u);
  for (const IoResult& r : results) EXPECT_EQ(r.status, IoStatus::error) << "an outcome nobody saw";
  EXPECT_FALSE(batch->usable());

  // The next run sends one by one, past the ring, and reports what happened to its own
  // sends, never the completions left over.
  Pair full, last;
  // The full socket is what tells the runs apart. A completion left from the first run would
  // report ok for 5 bytes, which for "gamma" would look right, but here only wantWrite is.
  while (::send(full.local, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  iovec toFull[1] = {bytes(b)};
  iovec toLast[1] = {bytes(c)};
  ASSERT_TRUE(batch->add(full.local, toFull, 1));
  ASSERT_TRUE(batch->add(last.local, toLast, 1));
  results = batch->run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, IoStatus::wantWrite);
  EXPECT_EQ(results[1].status, IoStatus::ok);
  EXPECT_EQ(results[1].bytes, c.size());
  EXPECT_EQ(last.received(), c);
  // The count stays at one because the second run did not wait on the ring.
  EXPECT_EQ(waits, 1) << "the ring was used again";
}

}  // namespace
}  // namespace quorvel::net
