#pragma once
// Parsed certificates and the loaded certificate pair. Internal to tlstrust.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tlstrust/der.h"
#include "tlstrust/openssl_handles.h"

namespace quorvel::tlstrust {

// An X.509 certificate: OpenSSL's parsed form for the library calls, and the DER of its
// parts exactly as they stand in the input. Copies share the (never modified) X509.
class ParsedCertificate {
 public:
  // Fails with "x509: malformed certificate" (plus OpenSSL's reason when it has one)
  // when DER isn't one whole certificate.
  static Result<ParsedCertificate> parse(std::string der);

  const std::string& der() const { return der_; }
  std::string_view tbs() const { return parts_.tbs.in(der_); }
  std::string_view issuer() const { return parts_.issuer.in(der_); }
  std::string_view subject() const { return parts_.subject.in(der_); }
  std::string_view subjectPublicKeyInfo() const { return parts_.subjectPublicKeyInfo.in(der_); }
  X509* x509() const { return x509_.get(); }

 private:
  ParsedCertificate(std::string der, CertificateParts parts, std::shared_ptr<X509> x509)
      : der_(std::move(der)), parts_(parts), x509_(std::move(x509)) {}
  std::string der_;
  CertificateParts parts_;
  std::shared_ptr<X509> x509_;
};

// A loaded certificate pair, never changed after loading and handed out as
// std::shared_ptr<const ServerCertificate>.
struct ServerCertificate {
  std::vector<std::string> chain;  // DER of every CERTIFICATE block, file order, leaf first
  EvpPkeyPtr key;                  // of the leaf's key kind, matching its public key
  ParsedCertificate leaf;
  // The blocks after the leaf that parse as certificates, in file order: what the TLS
  // layer sends after the leaf (OpenSSL can only send certificates it has parsed).
  CertStackPtr servedChain;
};

}  // namespace quorvel::tlstrust
