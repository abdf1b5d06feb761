#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/raw_client.h"

namespace quorvel::test {

// What a TLS client offers. Versions are OpenSSL's numbers (TLS1_2_VERSION,
// TLS1_3_VERSION); 0 leaves the library's default bound.
struct TlsOptions {
  int minVersion = 0;
  int maxVersion = 0;
  std::vector<std::string> alpn{};  // protocols offered by ALPN, in order; empty: no ALPN extension
  std::string ciphersuites{};       // TLS 1.3 suites offered, OpenSSL's names; empty: the default
  std::string resumeFrom{};         // a session() of an earlier client to resume; empty: none
  int maxFragmentLength = 0;        // max_fragment_length asked for: 512, 1024, 2048 or 4096; 0: none
  milliseconds timeout = kIoTimeout;  // for the handshake and for each relayed write
};

// An independent blocking TLS client (OpenSSL, no certificate verification,
// resuming a session only when asked to) for talking to the real server over loopback.
// After the handshake the decrypted stream is offered as a RawClient, so the
// same HTTP and WebSocket helpers serve plain and TLS connections.
class TlsClient {
 public:
  // Opens a TCP connection to 127.0.0.1:port; no TLS byte is sent yet. Fails
  // when the connection is refused or the TLS context can't be made.
  static Result<std::unique_ptr<TlsClient>> connect(std::uint16_t port, const TlsOptions& options = {});

  // Runs the client handshake. Fails with OpenSSL's reason (or the alert the
  // server sent) when it doesn't complete within the timeout. Call once.
  Result<void> handshake();

  // connect and handshake in one; the failure names the stage.
  static Result<std::unique_ptr<TlsClient>> open(std::uint16_t port, const TlsOptions& options = {});

  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The local port of the TCP connection, as the server sees it.
  std::uint16_t localPort() const;

  // After a successful handshake: the protocol version ("TLSv1.3"), the ALPN
  // protocol the server selected ("" when none), and the DER of every
  // certificate the server sent, leaf first, in the order sent.
  std::string version() const;
  std::string alpn() const;
  std::vector<std::string> peerChain() const;

  // Whether the handshake resumed the session given in resumeFrom.
  bool resumed() const;

  // The decrypted stream after a successful handshake: bytes sent on it are
  // encrypted to the server, and what the server sends arrives on it; the
  // server's close ends it. Only valid after handshake() succeeded.
  RawClient& stream();

  // The bytes sent next on stream() go after a KeyUpdate of ours; `askServer`
  // asks the server to update its keys as well.
  void keyUpdateBeforeNextSend(bool askServer);
  // Sends bytes on the TCP connection itself, past TLS.
  bool sendRaw(std::string_view bytes);
  // Ends our side: with close_notify (what the test sends on stream() afterwards is
  // dropped), or with a bare FIN on the TCP connection, past TLS. Either way the server's
  // end still arrives on stream() and in endReason().
  void closeNotify();
  void shutdownTcpWrite();
  // How many KeyUpdate messages the server has sent so far.
  int keyUpdatesReceived() const;
  // The last session ticket the server sent, serialized (DER); empty before one came.
  std::string session() const;
  // How the server ended the TLS stream: "close_notify", or OpenSSL's account of the
  // failure (an alert received shows as "...:sslv3 alert bad record mac:...");
  // empty while it is open.
  std::string endReason() const;

 private:
  struct State;
  explicit TlsClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// SHA-256 of the subjectPublicKeyInfo of a DER certificate in standard Base64
// without padding, after "SHA256:"; empty when the DER doesn't parse.
std::string spkiFingerprint(const std::string& certificateDer);

}  // namespace quorvel::test
