#pragma once
#include <memory>
#include <string>

#include "common/result.h"

struct ssl_ctx_st;

namespace quorvel::soak {

struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;

// A client context that accepts any server certificate (the soak talks to its own
// server on loopback) and never resumes, so every TLS connection is a full handshake.
Result<SslCtxPtr> makeClientContext();

// The first flight of a client handshake made with `context` (a ClientHello record), for
// faults that start a handshake and never finish it.
Result<std::string> clientHelloBytes(ssl_ctx_st* context);

}  // namespace quorvel::soak
