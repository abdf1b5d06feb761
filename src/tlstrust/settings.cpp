#include "tlstrust/settings.h"

#include <openssl/err.h>

namespace quorvel::tlstrust {

struct TLSSettings::State {
  // Declared before the context so that it outlives the context's callback.
  std::shared_ptr<Reloader> reloader;
  std::shared_ptr<const ServerCertificate> pair;
  SslCtxPtr context;
};

ssl_ctx_st* TLSSettings::context() const { return state_->context.get(); }

namespace {

// Every setting of the server context is made here; nothing changes it afterwards.
Result<SslCtxPtr> newServerContext(KeyLogCallback keyLog) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return cryptoError("tls: creating the server context");
  }
  // Idle connections give their record buffers back. The chain sent is exactly the
  // certificate file's, never one completed from a store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  if (keyLog != nullptr) SSL_CTX_set_keylog_callback(ctx.get(), keyLog);
  return ctx;
}

int usePair(SSL* ssl, const ServerCertificate& pair) {
  return SSL_use_cert_and_key(ssl, pair.leaf.x509(), pair.key.get(), pair.servedChain.get(), 1);
}

// OpenSSL's certificate callback: 1 to go on with the handshake, 0 to abort it.
int selectCertificate(SSL* ssl, void* arg) {
  auto pair = static_cast<Reloader*>(arg)->get();
  // The SSL object takes its own references to the certificates and the key, so the
  // handshake keeps this pair even when a reload replaces it meanwhile.
  if (!pair || usePair(ssl, **pair) != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

}  // namespace

Result<TLSSettings> SettingsFactory::fixed(std::shared_ptr<const ServerCertificate> pair, KeyLogCallback keyLog) {
  auto ctx = newServerContext(keyLog);
  if (!ctx) return ctx.error();
  if (SSL_CTX_use_cert_and_key(ctx->get(), pair->leaf.x509(), pair->key.get(), pair->servedChain.get(), 1) != 1) {
    return cryptoError("tls: using the certificate and key");
  }
  auto state = std::make_shared<TLSSettings::State>();
  state->pair = std::move(pair);
  state->context = std::move(*ctx);
  return TLSSettings(std::move(state));
}

Result<TLSSettings> SettingsFactory::reloading(std::shared_ptr<Reloader> reloader, KeyLogCallback keyLog) {
  auto ctx = newServerContext(keyLog);
  if (!ctx) return ctx.error();
  SSL_CTX_set_cert_cb(ctx->get(), selectCertificate, reloader.get());
  auto state = std::make_shared<TLSSettings::State>();
  state->reloader = std::move(reloader);
  state->context = std::move(*ctx);
  return TLSSettings(std::move(state));
}

}  // namespace quorvel::tlstrust
