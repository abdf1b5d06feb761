#pragma once
#include <string>

#include "tlstrust/certificate.h"

namespace quorvel::tlstrust {

// "SHA256:" + the unpadded standard Base64 of the SHA-256 of the certificate's
// subjectPublicKeyInfo exactly as encoded in it: 50 characters, never "=". Cannot fail.
std::string Fingerprint(const ParsedCertificate& cert);

// The same text for a certificate given as DER, such as one a server presented. Fails
// as ParsedCertificate::parse does.
Result<std::string> FingerprintOfDer(std::string der);

}  // namespace quorvel::tlstrust
