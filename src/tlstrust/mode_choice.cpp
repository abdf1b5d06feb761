/*
 * Chooses the source of the TLS identity: a given pair of paths goes to ProvidedConfig, and
 * without one the identity comes from ServerConfig in the directory that Dir returns.
 */
#include "tlstrust/tlstrust.h"

namespace quorvel::tlstrust {

Result<Configured> Server(const std::string& certPath, const std::string& keyPath, std::FILE* warnings,
                          KeyLogCallback keyLog) {
  // True when exactly one path is empty, so from here on testing certPath covers both.
  if (certPath.empty() != keyPath.empty()) return Error("--tls-cert and --tls-key must be used together");
  if (!certPath.empty()) return ProvidedConfig(certPath, keyPath, warnings, keyLog);

  auto dir = Dir();
  if (!dir) return dir.error();
  auto identity = ServerConfig(*dir, keyLog);
  if (!identity) return identity.error();
  return Configured{std::move(identity->settings), "self-signed \u00b7 fingerprint " + identity->fingerprint};
}

}  // namespace quorvel::tlstrust
