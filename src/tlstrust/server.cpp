/*
 * Picks the operator's certificate when both paths are given and the self-signed identity when
 * neither is.
 */
#include "tlstrust/tlstrust.h"

namespace quorvel::tlstrust {

Result<Configured> Server(const std::string& certPath, const std::string& keyPath, std::FILE* warnings) {
  if (certPath.empty() != keyPath.empty()) return Error("--tls-cert and --tls-key must be used together");
  if (!certPath.empty()) return ProvidedConfig(certPath, keyPath, warnings);

  // Reached only with both paths empty, so an operator's pair needs no identity directory.
  auto dir = Dir();
  if (!dir) return dir.error();
  auto identity = ServerConfig(*dir);
  if (!identity) return identity.error();
  return Configured{std::move(identity->settings), "self-signed \u00b7 fingerprint " + identity->fingerprint};
}

}  // namespace quorvel::tlstrust
