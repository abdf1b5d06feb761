#pragma once
// The server's TLS identity and trust: the self-signed identity kept in the user's
// configuration directory, the operator's certificate with its live reload, and the
// choice between them at start-up. Knows nothing of HTTP, rooms or the event loop.
#include <cstdio>
#include <memory>
#include <string>

#include "common/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace quorvel::tlstrust {

// Told each secret of every handshake, as a line of the NSS key log format. A server that
// carries its connections' records itself after the handshake takes the traffic secrets
// from it; the lines must never be logged or stored.
using KeyLogCallback = void (*)(const ssl_st* ssl, const char* line);

// Immutable TLS server settings built at start-up, in one place: an OpenSSL server context with minimum
// version TLS 1.3 (no maximum), no ALPN callback, no client certificate request, session
// resumption at OpenSSL's defaults, SSL_MODE_RELEASE_BUFFERS, the key-log callback when one is given, and the certificate source:
// either one fixed pair (self-signed identity) or a certificate callback that asks the
// operator pair's reloader for the current pair in every handshake. Copies share the same
// context; it lives as long as the last copy. Safe to use from several threads at once.
class TLSSettings {
 public:
  // The context to create each connection's SSL object from; never null, owned by the
  // settings (don't free it).
  ssl_ctx_st* context() const;

 private:
  struct State;
  explicit TLSSettings(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
  friend class SettingsFactory;
};

// What Server and ProvidedConfig hand to start-up: the settings and the one-line text that
// the banner shows after "TLS · ".
struct Configured {
  TLSSettings settings;
  std::string description;
};

// What ServerConfig gives: the settings of the self-signed identity and its fingerprint,
// "SHA256:" + 43 Base64 characters.
struct SelfSignedConfig {
  TLSSettings settings;
  std::string fingerprint;
};

// The identity directory ($XDG_CONFIG_HOME or $HOME/.config, then "/quorvel"), created
// with mode 0700 together with every missing ancestor. Fails with "$HOME is not defined"
// or the file error "mkdir PATH: reason" (reason "not a directory" when a file is in the
// way).
Result<std::string> Dir();

// Loads the self-signed identity from DIR/server.crt and DIR/server.key, generating both
// first when server.crt doesn't exist. Fails with "generating the server certificate: "
// + cause, a file error ("open|read PATH: reason") or a key pair message ("tls: ...").
Result<SelfSignedConfig> ServerConfig(const std::string& dir, KeyLogCallback keyLog = nullptr);

// Loads the operator's pair (failure: "loading --tls-cert/--tls-key: " + cause), describes
// it ("certificate for NAMES, issued by ISSUER, valid until YYYY-MM-DD"), verifies its
// chain against this machine's trusted authorities and writes the three- or four-line
// warning to `warnings` (may be null; write failures are ignored) when it doesn't verify.
// The settings re-read both files in a handshake after either file's modification time
// has moved past the loaded pair's.
Result<Configured> ProvidedConfig(const std::string& certPath, const std::string& keyPath,
                                  std::FILE* warnings, KeyLogCallback keyLog = nullptr);

// The start-up choice: exactly one path empty fails with "--tls-cert and --tls-key must
// be used together"; both set gives ProvidedConfig's result; both empty gives the
// self-signed identity of Dir() with the description "self-signed · fingerprint " + the
// fingerprint. Errors of the parts are passed on unchanged. `keyLog` goes to the settings.
Result<Configured> Server(const std::string& certPath, const std::string& keyPath,
                          std::FILE* warnings, KeyLogCallback keyLog = nullptr);

}  // namespace quorvel::tlstrust
