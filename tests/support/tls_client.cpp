#include "support/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/unique_fd.h"

namespace quorvel::test {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

Error systemError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Everything on OpenSSL's error queue, oldest first, which also empties it.
std::string openSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

void setTimeouts(int fd, milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Writes all bytes to a blocking socket; false once the reader is gone.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A connected pair of loopback TCP sockets: RawClient only connects, so the
// plaintext side of the relay is reached through a short-lived listener.
Result<std::pair<RawClient, UniqueFd>> loopbackPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return systemError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return systemError("bind");
  if (::listen(listener.get(), 1) != 0) return systemError("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return systemError("getsockname");
  auto user = RawClient::connect(ntohs(addr.sin_port));
  if (!user) return user.error();
  UniqueFd relay(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!relay) return systemError("accept");
  int one = 1;
  ::setsockopt(relay.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_pair(std::move(*user), std::move(relay));
}

}  // namespace

struct TlsClient::State {
  TlsOptions options;
  UniqueFd tcp;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  RawClient user;  // the test's end of the plaintext stream
  UniqueFd relay;  // the pump's end
  std::thread pump;
  // Read before the pump starts: from then on only the pump may touch the SSL object (the
  // session tickets it reads replace the session, and the peer chain with it).
  std::string version;
  std::string alpn;
  std::vector<std::string> peerChain;
  bool resumed = false;
  std::atomic<int> keyUpdate{-1};  // SSL_key_update's type for the pump's next write
  std::atomic<int> keyUpdatesReceived{0};
  std::atomic<bool> closeNotifyAsked{false};  // the test's end shut down its sending to ask
  mutable std::mutex mu;           // guards what the pump learns after the handshake
  std::string session;
  std::string endReason;

  // OpenSSL's new-session callback: keeps the ticket serialized, owning no reference.
  static int newSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<State*>(SSL_get_app_data(ssl));
    unsigned char* der = nullptr;
    int n = i2d_SSL_SESSION(session, &der);
    if (self != nullptr && n > 0) {
      std::lock_guard lock(self->mu);
      self->session.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    }
    OPENSSL_free(der);
    return 0;
  }

  static void messageSeen(int writing, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
    if (!writing && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
        *static_cast<const unsigned char*>(buf) == SSL3_MT_KEY_UPDATE) {
      ++static_cast<State*>(arg)->keyUpdatesReceived;
    }
  }

  void serverEnded(int sslError) {
    std::string reason = sslError == SSL_ERROR_ZERO_RETURN ? "close_notify" : openSslErrors();
    if (reason.empty()) reason = "EOF";
    std::lock_guard lock(mu);
    endReason = reason;
  }

  void recordHandshake() {
    version = SSL_get_version(ssl.get());
    resumed = SSL_session_reused(ssl.get()) == 1;
    const unsigned char* data = nullptr;
    unsigned size = 0;
    SSL_get0_alpn_selected(ssl.get(), &data, &size);
    if (data != nullptr) alpn.assign(reinterpret_cast<const char*>(data), size);
    // On the client side the list holds the leaf too, as the server sent it.
    STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl.get());
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
      unsigned char* der = nullptr;
      int n = i2d_X509(sk_X509_value(certs, i), &der);
      if (n <= 0) continue;
      peerChain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
      OPENSSL_free(der);
    }
  }

  // Waits until the TCP socket is ready for what OpenSSL asked for; false on
  // timeout or error.
  bool waitFor(int sslError) {
    short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    pollfd p{tcp.get(), events, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(options.timeout.count()))) < 0 && errno == EINTR) {
    }
    return ready > 0;
  }

  // Encrypts all bytes to the server; false when the connection is gone.
  bool writeTls(const char* data, std::size_t size) {
    while (size > 0) {
      int n = SSL_write(ssl.get(), data, static_cast<int>(size));
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl.get(), n);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !waitFor(e)) return false;
    }
    return true;
  }

  // Moves bytes both ways until the test closes its end. When the server ends
  // the TLS stream, the test's end sees end of stream; what the test sends
  // afterwards is dropped.
  void run() {
    char buf[16384];
    bool serverOpen = true;
    bool testClosed = false;  // close_notify sent: the test's end is no longer read
    for (;;) {
      while (serverOpen) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
          if (!sendAll(relay.get(), buf, static_cast<std::size_t>(n))) return;
          continue;
        }
        int e = SSL_get_error(ssl.get(), n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        serverEnded(e);
        serverOpen = false;
        ::shutdown(relay.get(), SHUT_WR);
      }
      if (testClosed && !serverOpen) return;
      pollfd p[2] = {{testClosed ? -1 : relay.get(), POLLIN, 0}, {serverOpen ? tcp.get() : -1, POLLIN, 0}};
      int ready = ::poll(p, 2, testClosed ? static_cast<int>(options.timeout.count()) : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready == 0) return;  // the server never ended after our close_notify
      if (p[0].revents != 0) {
        ssize_t n = ::recv(relay.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && closeNotifyAsked && serverOpen) {
          SSL_shutdown(ssl.get());
          ERR_clear_error();
          testClosed = true;
          continue;
        }
        if (n <= 0) return;  // the test closed its end
        if (int type = keyUpdate.exchange(-1); type >= 0 && serverOpen) SSL_key_update(ssl.get(), type);
        if (serverOpen && !writeTls(buf, static_cast<std::size_t>(n))) {
          ERR_clear_error();
          serverOpen = false;
          ::shutdown(relay.get(), SHUT_WR);
        }
      }
    }
  }
};

TlsClient::TlsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsClient::~TlsClient() {
  // Closing the test's end ends the pump; only then may the connection go.
  state_->user = RawClient();
  if (state_->pump.joinable()) state_->pump.join();
}

Result<std::unique_ptr<TlsClient>> TlsClient::connect(std::uint16_t port, const TlsOptions& options) {
  // OpenSSL writes to the socket with write(), which raises SIGPIPE once the server has
  // reset the connection: for the test that is a failed write, not the end of the process.
  static const bool pipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeIgnored;
  auto state = std::make_unique<State>();
  state->options = options;
  state->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!state->ctx) return Error("SSL_CTX_new: " + openSslErrors());
  SSL_CTX* ctx = state->ctx.get();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Tickets are only handed to newSession, and offered again only through resumeFrom.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &State::newSession);
  if (!options.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, options.ciphersuites.c_str()) != 1) {
    return Error("cipher suites: " + openSslErrors());
  }
  if (options.minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, options.minVersion) != 1) {
    return Error("min version: " + openSslErrors());
  }
  if (options.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, options.maxVersion) != 1) {
    return Error("max version: " + openSslErrors());
  }
  if (!options.alpn.empty()) {
    std::string wire;
    for (const std::string& protocol : options.alpn) {
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return Error("ALPN list: " + openSslErrors());
    }
  }

  state->tcp.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->tcp) return systemError("socket");
  int one = 1;
  ::setsockopt(state->tcp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(state->tcp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return systemError("connect");
  }

  state->ssl.reset(SSL_new(ctx));
  if (!state->ssl || SSL_set_fd(state->ssl.get(), state->tcp.get()) != 1) return Error("SSL_new: " + openSslErrors());
  SSL_set_connect_state(state->ssl.get());
  SSL_set_app_data(state->ssl.get(), state.get());
  SSL_set_msg_callback(state->ssl.get(), &State::messageSeen);
  SSL_set_msg_callback_arg(state->ssl.get(), state.get());
  if (options.maxFragmentLength != 0) {
    std::uint8_t mode = 0;
    switch (options.maxFragmentLength) {
      case 512: mode = TLSEXT_max_fragment_length_512; break;
      case 1024: mode = TLSEXT_max_fragment_length_1024; break;
      case 2048: mode = TLSEXT_max_fragment_length_2048; break;
      case 4096: mode = TLSEXT_max_fragment_length_4096; break;
      default: return Error("max_fragment_length: not one of 512, 1024, 2048 and 4096");
    }
    if (SSL_set_tlsext_max_fragment_length(state->ssl.get(), mode) != 1) {
      return Error("max_fragment_length: " + openSslErrors());
    }
  }
  if (!options.resumeFrom.empty()) {
    const auto* der = reinterpret_cast<const unsigned char*>(options.resumeFrom.data());
    SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &der, static_cast<long>(options.resumeFrom.size()));
    bool set = session != nullptr && SSL_set_session(state->ssl.get(), session) == 1;
    SSL_SESSION_free(session);
    if (!set) return Error("session to resume: " + openSslErrors());
  }
  return std::unique_ptr<TlsClient>(new TlsClient(std::move(state)));
}

Result<void> TlsClient::handshake() {
  State& s = *state_;
  // Blocking with timeouts for the handshake; the pump works non-blocking.
  setTimeouts(s.tcp.get(), s.options.timeout);
  ERR_clear_error();
  errno = 0;
  int rc = SSL_connect(s.ssl.get());
  if (rc != 1) {
    int e = SSL_get_error(s.ssl.get(), rc);
    std::string reason = openSslErrors();
    if (reason.empty()) {
      reason = e == SSL_ERROR_SYSCALL && errno != 0 ? std::string(std::strerror(errno))
                                                     : "SSL_connect failed (SSL error " + std::to_string(e) + ")";
    }
    return Error("TLS handshake: " + reason);
  }
  s.recordHandshake();

  auto pair = loopbackPair();
  if (!pair) return pair.error();
  s.user = std::move(pair->first);
  s.relay = std::move(pair->second);
  int flags = ::fcntl(s.tcp.get(), F_GETFL);
  ::fcntl(s.tcp.get(), F_SETFL, flags | O_NONBLOCK);
  s.pump = std::thread([&s] { s.run(); });
  return {};
}

Result<std::unique_ptr<TlsClient>> TlsClient::open(std::uint16_t port, const TlsOptions& options) {
  auto client = connect(port, options);
  if (!client) return client.error();
  if (auto ok = (*client)->handshake(); !ok) return ok.error();
  return client;
}

std::uint16_t TlsClient::localPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(state_->tcp.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string TlsClient::version() const { return state_->version; }

std::string TlsClient::alpn() const { return state_->alpn; }

std::vector<std::string> TlsClient::peerChain() const { return state_->peerChain; }

bool TlsClient::resumed() const { return state_->resumed; }

RawClient& TlsClient::stream() { return state_->user; }

void TlsClient::keyUpdateBeforeNextSend(bool askServer) {
  state_->keyUpdate = askServer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED;
}

bool TlsClient::sendRaw(std::string_view bytes) { return sendAll(state_->tcp.get(), bytes.data(), bytes.size()); }

void TlsClient::closeNotify() {
  state_->closeNotifyAsked = true;
  ::shutdown(state_->user.fd(), SHUT_WR);
}

void TlsClient::shutdownTcpWrite() { ::shutdown(state_->tcp.get(), SHUT_WR); }

int TlsClient::keyUpdatesReceived() const { return state_->keyUpdatesReceived; }

std::string TlsClient::session() const {
  std::lock_guard lock(state_->mu);
  return state_->session;
}

std::string TlsClient::endReason() const {
  std::lock_guard lock(state_->mu);
  return state_->endReason;
}

std::string spkiFingerprint(const std::string& certificateDer) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certificateDer.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())));
  if (!cert) return {};
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (n <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<std::size_t>(n), digest);
  OPENSSL_free(spki);
  unsigned char text[64];
  int length = EVP_EncodeBlock(text, digest, sizeof digest);
  std::string base64(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  while (!base64.empty() && base64.back() == '=') base64.pop_back();
  return "SHA256:" + base64;
}

}  // namespace quorvel::test
