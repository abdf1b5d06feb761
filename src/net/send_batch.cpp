#include "net/send_batch.h"

#include <liburing.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::net {
namespace {

constexpr int sendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

IoResult outcome(int res) {
  if (res >= 0) return {IoStatus::ok, static_cast<std::size_t>(res), 0};
  if (res == -EAGAIN || res == -EWOULDBLOCK) return {IoStatus::wantWrite, 0, 0};
  return {IoStatus::error, 0, -res};
}

IoResult sendNow(int fd, msghdr* message) {
  for (;;) {
    ssize_t n = ::sendmsg(fd, message, sendFlags);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return outcome(-errno);
  }
}

// Failures that depend on what the process or the system holds at the moment.
bool passing(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN; }

}  // namespace

BatchCreation SendBatch::create(CompletionWait wait) {
  auto ring = std::make_unique<io_uring>();
  // One issuer, and completions handled only when it waits for them: the cheapest setup,
  // where the kernel has it; plain rings elsewhere.
  int rc = io_uring_queue_init(capacity, ring.get(),
                               IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
  if (rc != 0) rc = io_uring_queue_init(capacity, ring.get(), 0);
  if (rc != 0) return BatchCreation{nullptr, passing(-rc)};
  std::unique_ptr<SendBatch> batch(new SendBatch(std::move(ring), wait != nullptr ? wait : &io_uring_wait_cqe));
  int check = batch->reportsWouldBlock();
  if (check != 1) return BatchCreation{nullptr, check < 0};
  return BatchCreation{std::move(batch), false};
}

SendBatch::SendBatch(std::unique_ptr<io_uring> ring, CompletionWait wait)
    : ring_(std::move(ring)),
      wait_(wait),
      fds_(capacity),
      messages_(capacity),
      firstBuffer_(capacity),
      results_(capacity) {}

SendBatch::~SendBatch() { io_uring_queue_exit(ring_.get()); }

// A kernel that would park a send to a full socket instead of failing it at once would stall
// the whole loop in run(): check with a socket pair that is full from the start.
int SendBatch::reportsWouldBlock() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return passing(errno) ? -1 : 0;
  static char filler[4096];
  while (::send(pair[0], filler, sizeof filler, MSG_DONTWAIT) > 0) {
  }
  bool ok = false;
  iovec one{filler, 1};
  if (add(pair[0], &one, 1)) {
    messages_[0].msg_iov = buffers_.data();
    io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
    io_uring_prep_sendmsg(sqe, pair[0], &messages_[0], sendFlags);
    __kernel_timespec limit{1, 0};
    io_uring_cqe* cqe = nullptr;
    if (io_uring_submit(ring_.get()) == 1 && io_uring_wait_cqe_timeout(ring_.get(), &cqe, &limit) == 0) {
      ok = cqe->res == -EAGAIN || cqe->res == -EWOULDBLOCK;
      io_uring_cqe_seen(ring_.get(), cqe);
    }
  }
  size_ = 0;
  // Closing the pair ends a send still parked on it, so nothing refers to this batch after.
  ::close(pair[0]);
  ::close(pair[1]);
  return ok ? 1 : 0;
}

bool SendBatch::add(int fd, const iovec* buffers, int count) {
  if (size_ == capacity) return false;
  if (size_ == 0) buffers_.clear();
  firstBuffer_[size_] = buffers_.size();
  buffers_.insert(buffers_.end(), buffers, buffers + count);
  msghdr& message = messages_[size_];
  message = msghdr{};
  message.msg_iovlen = static_cast<std::size_t>(count);  // msg_iov once buffers_ stops growing
  fds_[size_] = fd;
  ++size_;
  return true;
}

std::span<const IoResult> SendBatch::runOneByOne(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) results_[i] = sendNow(fds_[i], &messages_[i]);
  return std::span<const IoResult>(results_.data(), count);
}

std::span<const IoResult> SendBatch::run() {
  std::size_t count = size_;
  size_ = 0;
  for (std::size_t i = 0; i < count; ++i) messages_[i].msg_iov = buffers_.data() + firstBuffer_[i];
  // One send costs the same either way, and sendmsg is the shorter way.
  if (count == 1 || !usable_) return runOneByOne(count);
  for (std::size_t i = 0; i < count; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
    const msghdr& message = messages_[i];
    // A single buffer spares the kernel the message header and the vector it would copy in.
    if (message.msg_iovlen == 1)
      io_uring_prep_send(sqe, fds_[i], message.msg_iov[0].iov_base, message.msg_iov[0].iov_len, sendFlags);
    else
      io_uring_prep_sendmsg(sqe, fds_[i], &messages_[i], sendFlags);
    io_uring_sqe_set_data64(sqe, i);
  }
  int submitted = 0;
  do {
    submitted = io_uring_submit_and_wait(ring_.get(), static_cast<unsigned>(count));
  } while (submitted == -EINTR);
  std::size_t inFlight = submitted > 0 ? static_cast<std::size_t>(submitted) : 0;
  if (inFlight < count) {
    // What the kernel did not take is sent the ordinary way, now and from now on.
    usable_ = false;
    for (std::size_t i = inFlight; i < count; ++i) results_[i] = sendNow(fds_[i], &messages_[i]);
  }
  for (std::size_t i = 0; i < inFlight; ++i) results_[i] = IoResult{IoStatus::error, 0, EIO};
  std::size_t done = 0;
  while (done < inFlight) {
    io_uring_cqe* cqe = nullptr;
    int rc = wait_(ring_.get(), &cqe);
    if (rc == -EINTR) continue;
    if (rc != 0) {
      // The missing completions may still come, and the next run would take them for its own.
      usable_ = false;
      break;
    }
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(ring_.get(), head, cqe) {
      std::size_t index = io_uring_cqe_get_data64(cqe);
      if (index < count) results_[index] = outcome(cqe->res);
      ++seen;
    }
    io_uring_cq_advance(ring_.get(), seen);
    done += seen;
  }
  return std::span<const IoResult>(results_.data(), count);
}

}  // namespace quorvel::net
