#pragma once
// The operator's certificate: description, verification warning and reloading settings.
#include <cstdio>
#include <string>

#include "common/result.h"
#include "tlstrust/certificate.h"
#include "tlstrust/tlstrust.h"
#include "tlstrust/verify.h"

namespace quorvel::tlstrust {

// "certificate for NAMES, issued by ISSUER, valid until YYYY-MM-DD": the leaf's DNS names
// joined by ", " (else its subject common name, possibly empty), the issuer's common name
// (possibly empty) and the UTC date of its not-after time. Cannot fail.
std::string describe(const ParsedCertificate& leaf);

// The warning for a chain that doesn't verify, FAILURE being the verification's text;
// HINT adds the line about the missing intermediate certificate. Cannot fail.
std::string verificationWarning(const std::string& failure, bool hint);

// ProvidedConfig with the trusted roots given (nullopt: this machine's store). On failure
// nothing has been written to WARNINGS.
Result<Configured> providedConfig(const std::string& certPath, const std::string& keyPath, std::FILE* warnings,
                                  const TrustedRoots& roots, KeyLogCallback keyLog = nullptr);

}  // namespace quorvel::tlstrust
