#pragma once
#include <memory>

#include "common/result.h"

struct ssl_ctx_st;

namespace quorvel::bench {

struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;

// A TLS 1.3-only client context that trusts any server certificate (the bench talks to
// its own servers on loopback) and never resumes a session, so every connection costs a
// full handshake. Fails when OpenSSL can't build the context.
Result<SslCtxPtr> makeClientContext();

}  // namespace quorvel::bench
