#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/stream.h"
#include "net/tls_records.h"
#include "net/transport.h"

struct ssl_ctx_st;
struct ssl_st;

namespace quorvel::net {

// TLS on a non-blocking descriptor it does not own, through OpenSSL directly: reads and writes
// report which readiness of the socket to wait for, exactly like the plain transport.
//
// Once the handshake is done, the records are normally taken over by TLSRecords and the
// OpenSSL connection is freed: OpenSSL 3.0 keeps about 13 KB per connection for its whole
// life, far more than the two traffic keys the records need.
class TLSTransport final : public Transport {
 public:
  // The key-log callback a server context must be built with (tlstrust::KeyLogCallback):
  // the handover after the handshake needs the traffic secrets, which OpenSSL only shows
  // that callback. They stay in memory and are never logged.
  static void (*keyLogCallback())(const ssl_st*, const char*);
  // A server-side connection under `context`, built with keyLogCallback(); nullptr when
  // OpenSSL cannot create one. Without the callback, OpenSSL keeps the connection's records
  // after the handshake.
  static std::unique_ptr<TLSTransport> create(ssl_ctx_st* context, int fd);
  ~TLSTransport() override;

  IoResult read(char* buffer, std::size_t size) override;
  // Gathers what fits into one record-sized chunk; a retry after a "want" status must offer
  // the same bytes again, which the connection's writer does.
  IoResult write(const iovec* buffers, int count) override;
  void shutdownWrite() override;
  void sendCloseNotify() override;
  // Only once our own records carry the connection.
  std::span<const iovec> prepareSend(const iovec* buffers, int count) override {
    return records_ ? records_->prepareSend(buffers, count) : std::span<const iovec>();
  }
  IoResult finishSend(IoResult sent) override { return records_->finishSend(sent); }
  int sendDescriptor() const override { return fd_; }
  // OpenSSL may hold records it has already read; our own records know.
  bool mayHaveMore(std::size_t, std::size_t) const override { return records_ ? records_->mayHaveMore() : true; }
  // Our own records can take ciphertext a wait read; OpenSSL reads only from the socket.
  bool waitsByReading() const override { return records_ != nullptr; }
  bool takeWaited(const char* data, std::size_t size, bool filled) override {
    records_->takeReceived(data, size, filled);
    return true;
  }

  // One step of the handshake: ok when done, a "want" status, or error.
  IoResult handshakeStep();
  // After a completed handshake: moves the records to TLSRecords and frees the OpenSSL
  // connection. False when the handshake left a state that the handover does not cover;
  // OpenSSL then goes on serving the connection.
  bool handOver();
  // The TLS layer's words for the last failure.
  const std::string& failure() const { return records_ ? records_->failure() : failure_; }

  struct HandshakeTrace;

 private:
  TLSTransport(ssl_st* ssl, int fd);
  IoResult outcome(int ret);
  ssl_st* ssl_;  // null once the records are handed over
  int fd_;
  std::unique_ptr<HandshakeTrace> trace_;
  std::unique_ptr<TLSRecords> records_;
  std::string failure_;
};

// Our records after the handshake, as OpenSSL's callbacks counted them: those that followed
// our Finished (under the first application traffic key) and the session tickets among
// them, and the tickets OpenSSL was set to send.
struct HandshakeTail {
  std::uint64_t records = 0;
  std::uint64_t tickets = 0;
  std::uint64_t ticketsExpected = 0;
};

// The sequence number of our next record once the records are handed over: the number of
// records sent under that key so far. Taken only when the counts agree that each record
// carried one of the tickets OpenSSL was set to send; otherwise none, and OpenSSL keeps the
// connection, so that no change in how OpenSSL sends can ever make a nonce repeat.
std::optional<std::uint64_t> sequenceAfterHandshake(const HandshakeTail& tail);

// Runs the server side of the TLS handshake on `stream`, whose transport must be a
// TLSTransport; no time limit. Returns the empty text on success, else the reason to log.
// A client that speaks plain HTTP gets a short plain-text 400 reply first.
boost::asio::awaitable<std::string> acceptTLS(Stream& stream, TLSTransport& tls);

}  // namespace quorvel::net
