#pragma once
#include <string>

#include "tlstrust/certificate.h"

namespace quorvel::tlstrust {

// "SHA256:" + the unpadded standard Base64 of the SHA-256 of the certificate's
// subjectPublicKeyInfo exactly as encoded in it: 50 characters, never "=". Cannot fail.
std::string Fingerprint(const ParsedCertificate& cert);

}  // namespace quorvel::tlstrust
