#pragma once
// Real TLS handshakes on loopback: a small blocking OpenSSL server that uses a given
// context, and a client that never resumes a session.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_session_st;

namespace quorvel::tlstrust::testing {

class LoopbackServer {
 public:
  // Accepts on 127.0.0.1 (an ephemeral port); each connection gets its own thread that
  // runs the handshake and then waits for the client to close.
  explicit LoopbackServer(ssl_ctx_st* context);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void acceptLoop();
  ssl_ctx_st* context_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex workersMu_;
  std::vector<std::thread> workers_;
};

struct ClientOptions {
  bool tls12Only = false;  // offer TLS 1.2 at most
  bool offerH2 = false;    // offer ALPN "h2" and "http/1.1"
};

struct Handshake {
  bool ok = false;
  std::string error;                // OpenSSL's reason when not ok
  std::vector<std::string> chain;   // DER of the certificates the server sent, in order
  std::string version;              // "TLSv1.3"
  std::string alpn;                 // the selected protocol, "" when none
  bool certificateRequested = false;
  bool resumed = false;              // an earlier session was resumed
};

// Connects to PORT, runs one full handshake (no session resumption) and closes.
Handshake handshake(uint16_t port, const ClientOptions& options = {});

// A handshake that offers RESUME (when not null) and, when SESSION_OUT is not null, reads
// the server's session tickets and stores the session there (free it with
// SSL_SESSION_free).
Handshake handshakeKeepingSession(uint16_t port, const ClientOptions& options, ssl_session_st* resume,
                                  ssl_session_st** sessionOut);

}  // namespace quorvel::tlstrust::testing
