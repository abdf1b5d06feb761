#pragma once
// Chain verification and the self-signature test for the operator's certificate.
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tlstrust/certificate.h"

namespace quorvel::tlstrust {

// Root certificates (DER) to trust instead of this machine's store; nullopt means the
// machine's store (OpenSSL's default paths: Debian's /etc/ssl/certs).
using TrustedRoots = std::optional<std::vector<std::string>>;

// Verifies CHAIN[0] for TLS server use at the current time, with the rest of CHAIN as
// untrusted intermediates, against ROOTS; HOST, when not empty, must match the leaf.
// Fails with "x509: certificate has expired or is not yet valid: DETAIL" (the leaf's own
// period is checked first), "x509: certificate signed by unknown authority", or "x509: "
// + OpenSSL's description of the failure.
Result<void> verifyChain(const std::vector<ParsedCertificate>& chain, const std::string& host,
                         const TrustedRoots& roots);

// Issuer and subject are byte-equal in DER and the signature verifies with the
// certificate's own key (SHA-1 based algorithms accepted, MD5 based ones refused).
bool selfSigned(const ParsedCertificate& cert);

}  // namespace quorvel::tlstrust
