#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <span>

namespace quorvel::net {

// The outcome of one non-blocking transport call.
enum class IoStatus { ok, wantRead, wantWrite, eof, error };

struct IoResult {
  IoStatus status = IoStatus::ok;
  std::size_t bytes = 0;  // bytes moved when status is ok
  int error = 0;          // errno (or a TLS layer code) when status is error
};

// Bytes in and out of one connected socket, never blocking: plain TCP or TLS.
// A "want" status tells which readiness of the socket to wait for before retrying.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual IoResult read(char* buffer, std::size_t size) = 0;
  // Writes a prefix of the gathered buffers; TLS may move fewer bytes than offered.
  virtual IoResult write(const iovec* buffers, int count) = 0;
  // Ends our sending direction (FIN, or close_notify first for TLS). Errors are ignored.
  virtual void shutdownWrite() = 0;
  // Tells the peer within the protocol that no more data follows, without touching the
  // socket: TLS's close_notify. Best effort; plain TCP has nothing to say.
  virtual void sendCloseNotify() {}
  // After a read that filled `got` of `asked` bytes: whether another read could find more
  // without waiting for the socket. Saying yes is always safe; no spares a read syscall.
  virtual bool mayHaveMore(std::size_t got, std::size_t asked) const { return got == asked; }
  // Whether bytes already taken from the socket may wait inside the transport, so that
  // only a read, not a readiness wait, finds them. Saying yes is always safe.
  virtual bool mayHoldInput() const { return true; }
  // Whether, once read() reported wantRead, the wait for more may read the socket itself
  // (net/reading_wait.h) instead of only watching it: that spares the reactor an epoll_ctl
  // per wait. What such a wait read is handed to takeWaited() first.
  virtual bool waitsByReading() const { return false; }
  // Bytes a reading wait took from the socket (`filled`: as many as it asked for). True
  // when the transport keeps them for its next read() (TLS records); false when they are
  // the stream's bytes as they are (plain TCP).
  virtual bool takeWaited(const char*, std::size_t, bool) { return false; }

  // Batched sending, so that sends may be gathered with other connections' (SendBatch):
  // prepareSend() returns the bytes that write(buffers, count) would send, for the caller to
  // send on sendDescriptor() itself, and finishSend() takes the outcome of that one send
  // (ok with bytes, wantWrite or error) and returns what write() would have. Empty when
  // the transport can't send that way now; write() then serves as usual.
  virtual std::span<const iovec> prepareSend(const iovec*, int) { return {}; }
  virtual IoResult finishSend(IoResult sent) { return sent; }
  virtual int sendDescriptor() const { return -1; }
};

// Plain TCP on a non-blocking descriptor it does not own.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}
  IoResult read(char* buffer, std::size_t size) override;
  IoResult write(const iovec* buffers, int count) override;
  void shutdownWrite() override;
  bool mayHoldInput() const override { return false; }
  bool waitsByReading() const override { return true; }
  std::span<const iovec> prepareSend(const iovec* buffers, int count) override {
    return std::span<const iovec>(buffers, static_cast<std::size_t>(count));
  }
  int sendDescriptor() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace quorvel::net
