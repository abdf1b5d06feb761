#pragma once
// A minimal DER reader that finds the parts of an X.509 certificate exactly as they are
// encoded, so that fingerprints and name comparisons never depend on a re-encoding.
#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel::tlstrust {

// A whole element (tag, length and content) inside a DER buffer.
struct DerSpan {
  size_t offset = 0;
  size_t length = 0;
  std::string_view in(std::string_view der) const { return der.substr(offset, length); }
};

struct CertificateParts {
  DerSpan tbs;                 // TBSCertificate
  DerSpan serial;
  DerSpan issuer;
  DerSpan validity;
  DerSpan subject;
  DerSpan subjectPublicKeyInfo;
  DerSpan signatureAlgorithm;  // the outer AlgorithmIdentifier
  DerSpan signatureValue;      // the BIT STRING
};

// Walks Certificate ::= SEQUENCE { tbs, signatureAlgorithm, signatureValue } and the
// leading fields of tbs. Nothing when the structure isn't there or bytes trail it.
std::optional<CertificateParts> walkCertificate(std::string_view der);

}  // namespace quorvel::tlstrust
