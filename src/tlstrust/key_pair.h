#pragma once
// Loading a certificate chain and its private key from two PEM files.
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tlstrust/certificate.h"

namespace quorvel::tlstrust {

// The whole content of PATH. Fails with "open PATH: reason" or "read PATH: reason".
Result<std::string> readWholeFile(const std::string& path);

// A pair from the texts of a certificate file and a key file: every CERTIFICATE block in
// order forms the chain, the first is parsed as the leaf, the first "PRIVATE KEY" /
// "... PRIVATE KEY" block is parsed as PKCS #8, PKCS #1 or RFC 5915, and the key must be
// the leaf's. Fails with the "tls: ..." texts of a bad pair or the certificate parser's
// message. Validity dates, names and the rest of the chain are not checked.
Result<std::shared_ptr<const ServerCertificate>> keyPairFromPem(std::string_view certText, std::string_view keyText);

// Reads CERT_PATH, then KEY_PATH (file errors unchanged), then keyPairFromPem.
Result<std::shared_ptr<const ServerCertificate>> loadKeyPair(const std::string& certPath, const std::string& keyPath);

}  // namespace quorvel::tlstrust
