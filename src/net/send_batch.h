#pragma once
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "net/transport.h"

struct io_uring;
struct io_uring_cqe;

namespace quorvel::net {

class SendBatch;

// What SendBatch::create() made: a batch, or none, and then whether a later attempt may
// succeed (the process or the system was short of descriptors or memory at the time)
// or never will (no io_uring, or one that does not suit).
struct BatchCreation {
  std::unique_ptr<SendBatch> batch;
  bool worthRetrying = false;
};

// Gathered sends to many sockets in one system call, through io_uring. On virtual machines
// like this one, entering and leaving the kernel costs as much as a small loopback send
// itself, so an event loop that flushes many connections at once submits their sends
// together. Every send is non-blocking: one that would block completes at once with
// wantWrite, like sendmsg with MSG_DONTWAIT. Used by one thread, the one that created it.
class SendBatch {
 public:
  // Sends per system call; add() refuses more.
  static constexpr std::size_t capacity = 256;

  // How run() waits for completions: io_uring_wait_cqe, or a stand-in in tests.
  using CompletionWait = int (*)(io_uring* ring, io_uring_cqe** completion);

  // No batch when the kernel offers no io_uring (too old, or forbidden by policy), or does
  // not report a send that would block at once, or when descriptors or memory are short;
  // callers then send one by one.
  static BatchCreation create(CompletionWait wait = nullptr);
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues a gathered send of `buffers` to `fd`; the buffers (not the bytes) are copied.
  // False when the batch is full.
  bool add(int fd, const iovec* buffers, int count);
  std::size_t size() const { return size_; }
  // The kernel takes submissions only from the thread that made the ring.
  bool madeOnThisThread() const { return std::this_thread::get_id() == maker_; }
  // False after the kernel refused part of a submission, or waiting for completions
  // failed: leftovers or late completions may stay in the ring and would be taken for
  // those of the next submission. From then on run() sends one by one with plain sendmsg.
  bool usable() const { return usable_; }

  // Sends everything queued (a single send with plain sendmsg) and empties the batch. Each send's outcome in the order added:
  // ok with the bytes sent, wantWrite, or error with its errno. Valid until the next run().
  // A send whose completion was never seen reports an error (EIO): whether its bytes
  // went out is unknown, so its connection can only fail.
  std::span<const IoResult> run();

 private:
  SendBatch(std::unique_ptr<io_uring> ring, CompletionWait wait);
  // 1 when it does, 0 when it does not, -1 when the check could not be made for lack of
  // descriptors.
  int reportsWouldBlock();
  std::span<const IoResult> runOneByOne(std::size_t count);

  std::unique_ptr<io_uring> ring_;
  std::thread::id maker_ = std::this_thread::get_id();
  CompletionWait wait_;
  std::size_t size_ = 0;
  bool usable_ = true;
  std::vector<int> fds_;
  std::vector<msghdr> messages_;
  std::vector<iovec> buffers_;  // every send's buffers, one after the other
  std::vector<std::size_t> firstBuffer_;
  std::vector<IoResult> results_;
};

}  // namespace quorvel::net
