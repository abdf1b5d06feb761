#pragma once
#include <memory>
#include <string>

#include "common/result.h"
#include "net/transport.h"

struct ssl_st;
struct ssl_ctx_st;

namespace quorvel::net {

// The client side of TLS on a non-blocking descriptor it does not own, through OpenSSL.
// What is trusted is the caller's, in the context it passes. With verifyingContext() the
// handshake never fails for an untrusted certificate: the chain is checked against the
// machine's trusted authorities (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// apply) and the host name, and the outcome is kept for the caller to judge, who may still
// trust the certificate by its fingerprint.
class TLSClientTransport final : public Transport {
 public:
  // TLS 1.3 only, verification judged after the handshake (see above); one for the
  // process, made on first use.
  static Result<ssl_ctx_st*> verifyingContext();
  // A connection on `fd` to `host` made with `context`: a name is sent as the server name
  // and checked against the certificate, an IP address is checked as an address, and an
  // empty host is neither. Fails with OpenSSL's reason.
  static Result<std::unique_ptr<TLSClientTransport>> create(int fd, ssl_ctx_st* context, const std::string& host);
  ~TLSClientTransport() override;
  TLSClientTransport(const TLSClientTransport&) = delete;
  TLSClientTransport& operator=(const TLSClientTransport&) = delete;

  IoResult read(char* buffer, std::size_t size) override;
  IoResult write(const iovec* buffers, int count) override;
  void shutdownWrite() override;
  bool mayHaveMore(std::size_t got, std::size_t asked) const override;

  // One step of the handshake: ok when done, a "want" status, or error (see failure()).
  IoResult handshakeStep();
  // After the handshake: the DER of the server's leaf certificate ("" if none).
  std::string peerCertificate() const;
  // After the handshake: "" when the chain verified for the host against the trusted
  // authorities, otherwise OpenSSL's reason it didn't.
  std::string verificationFailure() const;
  // The TLS layer's words for the last failure.
  const std::string& failure() const { return failure_; }

 private:
  TLSClientTransport(ssl_st* ssl) : ssl_(ssl) {}
  IoResult outcome(int ret);
  ssl_st* ssl_;
  std::string failure_;
};

}  // namespace quorvel::net
