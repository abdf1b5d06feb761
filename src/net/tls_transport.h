#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "net/stream.h"
#include "net/transport.h"

struct ssl_ctx_st;
struct ssl_st;

namespace quorvel::net {

// TLS on a non-blocking descriptor it does not own, through OpenSSL directly: reads and writes
// report which readiness of the socket to wait for, exactly like the plain transport.
class TLSTransport final : public Transport {
 public:
  // A server-side connection under `context`; nullptr when OpenSSL cannot create one.
  static std::unique_ptr<TLSTransport> create(ssl_ctx_st* context, int fd);
  ~TLSTransport() override;

  IoResult read(char* buffer, std::size_t size) override;
  // Gathers what fits into one record-sized chunk; a retry after a "want" status must offer
  // the same bytes again, which the connection's writer does.
  IoResult write(const iovec* buffers, int count) override;
  void shutdownWrite() override;
  // Records already read into OpenSSL may hold more.
  bool mayHaveMore(std::size_t, std::size_t) const override { return true; }

  // One step of the handshake: ok when done, a "want" status, or error.
  IoResult handshakeStep();
  // The TLS layer's words for the last failure.
  const std::string& failure() const { return failure_; }

 private:
  TLSTransport(ssl_st* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  IoResult outcome(int ret);
  ssl_st* ssl_;
  int fd_;
  std::string failure_;
};

// Runs the server side of the TLS handshake on `stream`, whose transport must be a
// TLSTransport; no time limit. Returns the empty text on success, else the reason to log.
// A client that speaks plain HTTP gets a short plain-text 400 reply first.
boost::asio::awaitable<std::string> acceptTLS(Stream& stream, TLSTransport& tls);

}  // namespace quorvel::net
