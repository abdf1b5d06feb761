#pragma once
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
  // Registering and forgetting a socket take a system call each, worth about as much as the
  // lookups of a handful of sends: a connection that sends only a few times in its life
  // (churn) is not registered.
  static constexpr std::uint64_t sendsBeforeRegistering = 16;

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
  // False when the batch is full. `owner`, when not 0, names the socket behind `fd` for the
  // life of that socket, never reused (net::Stream::serial, below 2^56): the batch then
  // registers the descriptor with its ring at the socket's sendsBeforeRegistering-th batched
  // send and sends through the registration from then on, which spares the kernel a
  // descriptor lookup (an atomic reference count) on every send. Whoever closes such a
  // socket calls forgetDescriptor() first, on the batch's thread.
  bool add(int fd, const iovec* buffers, int count, std::uint64_t owner = 0);
  std::size_t size() const { return size_; }
  // False after the kernel refused part of a submission, or waiting for completions
  // failed: leftovers or late completions may stay in the ring and would be taken for
  // those of the next submission. From then on run() sends one by one with plain sendmsg.
  bool usable() const { return usable_; }

  // Sends everything queued (a single send with plain sendmsg) and empties the batch. Each send's outcome in the order added:
  // ok with the bytes sent, wantWrite, or error with its errno. Valid until the next run().
  // A send whose completion was never seen reports an error (EIO): whether its bytes
  // went out is unknown, so its connection can only fail.
  std::span<const IoResult> run();

  // Drops `fd`'s registration from the batches of the calling thread. Call it before the
  // descriptor is closed: a registration holds the socket open, and the descriptor's number
  // would then name another socket.
  static void forgetDescriptor(int fd);

 private:
  SendBatch(std::unique_ptr<io_uring> ring, CompletionWait wait);
  // 1 when it does, 0 when it does not, -1 when the check could not be made for lack of
  // descriptors.
  int reportsWouldBlock();
  std::span<const IoResult> runOneByOne(std::size_t count);
  // Sizes the ring's table of registered descriptors; without one every send names its
  // descriptor as usual.
  void registerDescriptorTable();
  // The table's slot for the i-th send's descriptor, registering it if needed; -1: none.
  int registeredSlot(std::size_t i);

  std::unique_ptr<io_uring> ring_;
  CompletionWait wait_;
  std::size_t size_ = 0;
  bool usable_ = true;
  std::vector<int> fds_;
  std::vector<msghdr> messages_;
  std::vector<iovec> buffers_;  // every send's buffers, one after the other
  std::vector<std::size_t> firstBuffer_;
  std::vector<IoResult> results_;
  std::vector<std::uint64_t> owners_;  // one per send
  // Per slot of the ring's table (slot = descriptor number): the owner whose socket last sent
  // there, shifted left by 8, and in the low byte its batched sends so far, or registeredMark
  // once the socket is registered; 0: none. Empty when the ring has no table.
  static constexpr std::uint64_t registeredMark = 0xff;
  std::vector<std::uint64_t> slots_;
};

}  // namespace quorvel::net
