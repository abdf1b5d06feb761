/*
 * Builds the OpenSSL client context for the soak's TLS connections and captures the opening
 * handshake bytes of such a context in memory, without a socket.
 */
#include "soak/client_tls.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace quorvel::soak {

void SslCtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

Result<SslCtxPtr> makeClientContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error("SSL_CTX_new failed");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // A write may be accepted in part and retried from a buffer that has moved; idle connections
  // give their buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

Result<std::string> clientHelloBytes(ssl_ctx_st* context) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context), &SSL_free);
  if (!ssl) return Error("SSL_new failed");
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    // BIO_free accepts null, so whichever of the two was made is freed.
    BIO_free(in);
    BIO_free(out);
    return Error("BIO_new failed");
  }
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());  // wants to read the server's answer: that is the point
  char* data = nullptr;
  // `data` points into memory the SSL owns, so the bytes are copied out before `ssl` is destroyed.
  long size = BIO_get_mem_data(out, &data);
  if (size <= 0) return Error("OpenSSL wrote no ClientHello");
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace quorvel::soak
