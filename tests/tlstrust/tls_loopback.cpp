#include "tlstrust/tls_loopback.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quorvel::tlstrust::testing {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "loopback set-up failed: %s\n", what);
  std::abort();
}

// Small handshake records must not wait for delayed acknowledgements.
void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void serveOne(SSL_CTX* ctx, int fd) {
  noDelay(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // One byte of application data lets a client that wants to resume read its tickets.
    SSL_write(ssl, "x", 1);
    char buf[256];
    // The data is thrown away; the loop ends when the client closes or the connection fails, and
    // only then can the destructor's join return.
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  ::close(fd);
}

// Carries the callback's answer back to the client code. It is per thread because SSL_connect
// calls the callback on the calling thread, and clients running side by side must not see each
// other's result.
thread_local bool requested = false;

int noteCertificateRequest(SSL*, X509**, EVP_PKEY**) {
  requested = true;
  return 0;  // no client certificate
}

}  // namespace

LoopbackServer::LoopbackServer(ssl_ctx_st* context) : context_(context) {
  // A client that closes while the server still writes (session tickets) must not end
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listenFd_, 64) == 0, "listen");
  // The address was bound with port 0, so the kernel chose the port and it has to be read back.
  socklen_t len = sizeof addr;
  check(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket already listens and the members the loop uses are set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: shutdown wakes the blocked accept4, which fails and ends the loop. The socket
// is closed only after the join, so its number cannot be reused while the acceptor still has it.
// By then no worker can be added, and the remaining joins wait for the clients to close.
LoopbackServer::~LoopbackServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::lock_guard lock(workersMu_);
  for (auto& w : workers_) w.join();
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(workersMu_);
    // Finished workers stay in the list until the destructor joins them.
    workers_.emplace_back(serveOne, context_, fd);
  }
}

Handshake handshake(uint16_t port, const ClientOptions& options) {
  SSL_SESSION* session = nullptr;
  // The session is not wanted, but asking for it makes the client wait for the server's byte.
  // After a failed handshake it stays null, which SSL_SESSION_free accepts.
  Handshake result = handshakeKeepingSession(port, options, nullptr, &session);
  SSL_SESSION_free(session);
  return result;
}

Handshake handshakeKeepingSession(uint16_t port, const ClientOptions& options, SSL_SESSION* resume,
                                  SSL_SESSION** sessionOut) {
  Handshake result;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  check(ctx != nullptr, "client context");
  if (resume == nullptr && sessionOut == nullptr) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_client_cert_cb(ctx, noteCertificateRequest);
  if (options.tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (options.offerH2) {
    // Each name follows its length, 2 and 8, which makes 12 bytes; the - 1 drops the literal's
    // closing zero.
    static const unsigned char protos[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, protos, sizeof protos - 1);
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  noDelay(fd);

  // An earlier handshake on this thread may have left it true.
  requested = false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (resume != nullptr) SSL_set_session(ssl, resume);
  if (SSL_connect(ssl) == 1) {
    result.ok = true;
    result.resumed = SSL_session_reused(ssl) == 1;
    result.version = SSL_get_version(ssl);
    const unsigned char* alpn = nullptr;
    unsigned alpnLen = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    result.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    // On the client this chain starts with the server's own certificate. It belongs to ssl and is
    // not freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      // A null pointer makes i2d_X509 allocate the buffer, hence the free below.
      unsigned char* der = nullptr;
      const int n = i2d_X509(sk_X509_value(chain, i), &der);
      result.chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    }
    if (sessionOut != nullptr) {
      char byte = 0;
      SSL_read(ssl, &byte, 1);  // the server's byte comes after its tickets
      *sessionOut = SSL_get1_session(ssl);
    }
    SSL_shutdown(ssl);
  } else {
    const unsigned long e = ERR_get_error();
    result.error = e != 0 ? ERR_reason_error_string(e) : "handshake failed";
  }
  result.certificateRequested = requested;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  ::close(fd);
  return result;
}

}  // namespace quorvel::tlstrust::testing
