#pragma once
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "net/transport.h"

struct io_uring;

namespace quorvel::net {

// Gathered sends to many sockets in one system call, through io_uring. On virtual machines
// like this one, entering and leaving the kernel costs as much as a small loopback send
// itself, so an event loop that flushes many connections at once submits their sends
// together. Every send is non-blocking: one that would block completes at once with
// wantWrite, like sendmsg with MSG_DONTWAIT. Used by one thread, the one that created it.
class SendBatch {
 public:
  // Sends per system call; add() refuses more.
  static constexpr std::size_t capacity = 256;

  // Null when the kernel offers no io_uring (too old, or forbidden by policy), or does not
  // report a send that would block at once; callers then send one by one.
  static std::unique_ptr<SendBatch> create();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues a gathered send of `buffers` to `fd`; the buffers (not the bytes) are copied.
  // False when the batch is full.
  bool add(int fd, const iovec* buffers, int count);
  std::size_t size() const { return size_; }
  // False after the kernel refused part of a submission: its leftovers stay queued in the
  // ring and would go out with the next one, so the batch must not be run again.
  bool usable() const { return usable_; }

  // Sends everything queued (a single send with plain sendmsg) and empties the batch. Each send's outcome in the order added:
  // ok with the bytes sent, wantWrite, or error with its errno. Valid until the next run().
  std::span<const IoResult> run();

 private:
  explicit SendBatch(std::unique_ptr<io_uring> ring);
  bool reportsWouldBlock();

  std::unique_ptr<io_uring> ring_;
  std::size_t size_ = 0;
  bool usable_ = true;
  std::vector<int> fds_;
  std::vector<msghdr> messages_;
  std::vector<iovec> buffers_;  // every send's buffers, one after the other
  std::vector<std::size_t> firstBuffer_;
  std::vector<IoResult> results_;
};

}  // namespace quorvel::net
