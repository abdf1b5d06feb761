#include "net/tls_client_transport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "net/tls_call.h"
#include "net/tls_reason.h"

namespace quorvel::net {
namespace {

std::string queuedReason(const char* otherwise) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code != 0 ? openSSLReason(code) : otherwise;
}

bool isIPAddress(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// SSL_get_error() takes any entry in the thread's error queue for the outcome of the call it
// judges, so each call starts with an empty queue: an entry that other OpenSSL work left
// behind (reading a certificate file, another connection's failure) would turn a wait for
// the socket into a failure. Looking costs far less than emptying (about 25 against 175 ns).
void emptyErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

Result<SSL_CTX*> TLSClientTransport::verifyingContext() {
  static SSL_CTX* context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) return made;
    SSL_CTX_set_min_proto_version(made, TLS1_3_VERSION);
    // Verification runs but never stops the handshake; the caller judges its outcome.
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_default_verify_paths(made);
    return made;
  }();
  if (context == nullptr) return Error(queuedReason("tls: cannot create a client context"));
  return context;
}

Result<std::unique_ptr<TLSClientTransport>> TLSClientTransport::create(int fd, SSL_CTX* context,
                                                                       const std::string& host) {
  emptyErrorQueue();
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return Error(queuedReason("tls: cannot create a connection"));
  std::unique_ptr<TLSClientTransport> transport(new TLSClientTransport(ssl));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool named = true;
  if (host.empty()) {
    // Nothing to name or check: the context's policy alone decides.
  } else if (isIPAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named || SSL_set_fd(ssl, fd) != 1) return Error(queuedReason("tls: cannot set up the connection"));
  SSL_set_connect_state(ssl);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return transport;
}

TLSClientTransport::~TLSClientTransport() { SSL_free(ssl_); }

IoResult TLSClientTransport::outcome(int ret) {
  return judgeTLSCall(ssl_, ret, failure_, "the connection was closed");
}

IoResult TLSClientTransport::handshakeStep() {
  emptyErrorQueue();
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return {IoStatus::ok, 0, 0};
  return outcome(ret);
}

IoResult TLSClientTransport::read(char* buffer, std::size_t size) {
  std::size_t got = 0;
  emptyErrorQueue();
  int ret = SSL_read_ex(ssl_, buffer, size, &got);
  if (ret == 1) return {IoStatus::ok, got, 0};
  return outcome(ret);
}

IoResult TLSClientTransport::write(const iovec* buffers, int count) {
  std::string scratch;
  std::string_view bytes = gatherForRecord(buffers, count, scratch);
  if (bytes.empty()) return {IoStatus::ok, 0, 0};
  std::size_t written = 0;
  emptyErrorQueue();
  int ret = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
  if (ret == 1) return {IoStatus::ok, written, 0};
  return outcome(ret);
}

void TLSClientTransport::shutdownWrite() {
  emptyErrorQueue();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool TLSClientTransport::mayHaveMore(std::size_t got, std::size_t asked) const {
  return got == asked || SSL_pending(ssl_) > 0;
}

std::string TLSClientTransport::peerCertificate() const {
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf == nullptr) return {};
  unsigned char* der = nullptr;
  int length = i2d_X509(leaf, &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string TLSClientTransport::verificationFailure() const {
  if (SSL_get0_peer_certificate(ssl_) == nullptr) return "the server sent no certificate";
  long result = SSL_get_verify_result(ssl_);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace quorvel::net
