/*
 * Identifies a certificate by a hash of its public key field alone, so another certificate with
 * the same encoded key has the same fingerprint.
 */
#include "tlstrust/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quorvel::tlstrust {

std::string Fingerprint(const ParsedCertificate& cert) {
  const std::string_view spki = cert.subjectPublicKeyInfo();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
  // 32 digest bytes give 4 * ((32 + 2) / 3) = 44 characters, plus one for the NUL that
  // EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  std::string text = "SHA256:";
  text.append(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
  while (text.back() == '=') text.pop_back();
  return text;
}

Result<std::string> FingerprintOfDer(std::string der) {
  Result<ParsedCertificate> cert = ParsedCertificate::parse(std::move(der));
  if (!cert) return cert.error();
  return Fingerprint(*cert);
}

}  // namespace quorvel::tlstrust
