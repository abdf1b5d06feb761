#pragma once
// Creation of the self-signed identity.
#include <ctime>
#include <string>

#include "common/result.h"

namespace quorvel::tlstrust {

struct GeneratedIdentity {
  std::string keyDer;   // PKCS #8 PrivateKeyInfo of a new ECDSA P-256 key (138 octets)
  std::string certDer;  // the self-signed certificate for it
};

// A new key and its certificate: version 3, random serial below 2^128, CN "quorvel-server"
// (PrintableString) as subject and issuer, valid from NOW - 1 h to the same local date and
// time ten years later, keyUsage (critical, digitalSignature), extKeyUsage serverAuth and
// subjectAltName DNS "localhost" in that order, signed ecdsa-with-SHA256 by its own key.
// Fails with OpenSSL's reason when a cryptographic step fails.
Result<GeneratedIdentity> buildIdentity(std::time_t now);

// buildIdentity(now), then writePEM of the key (0600) and, only when that succeeded, of the
// certificate (0644). Returns the first failure; nothing is written when building fails.
Result<void> generate(const std::string& certPath, const std::string& keyPath);

}  // namespace quorvel::tlstrust
