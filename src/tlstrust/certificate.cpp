#include "tlstrust/certificate.h"

namespace quorvel::tlstrust {

Result<ParsedCertificate> ParsedCertificate::parse(std::string der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::shared_ptr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!x509) return cryptoError("x509: malformed certificate");
  // OpenSSL accepts some encodings that are not one whole DER certificate (trailing
  // bytes); the walker rejects those, so a certificate is parsed the same way everywhere.
  auto parts = walkCertificate(der);
  if (!parts || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("x509: malformed certificate");
  }
  return ParsedCertificate(std::move(der), *parts, std::move(x509));
}

}  // namespace quorvel::tlstrust
