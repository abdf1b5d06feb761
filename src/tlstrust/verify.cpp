/*
 * Decides whether a certificate chain leads to a trusted root and words the failure. verifyChain
 * tests the leaf's dates itself, then builds a store and a stack of intermediates for OpenSSL, and
 * sorts OpenSSL's error code into expired, unknown authority or other. selfSigned stands apart and
 * needs no store. OpenSSL's error queue is cleared after each verification, so leftovers can't be
 * mistaken for a later call's error.
 */
#include "tlstrust/verify.h"

#include <cstdio>
#include <ctime>

#include <openssl/err.h>

namespace quorvel::tlstrust {
namespace {

std::optional<std::time_t> toUnix(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return timegm(&tm);
}

std::string rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "current time T is after|before B", or nothing while CERT is within its period.
std::optional<std::string> outsideValidity(X509* cert, std::time_t now) {
  // Both ends belong to the period: a certificate ending at 12:00:00 is still valid at that second
  // and expired at 12:00:01. A time that can't be read sets no limit here.
  const auto notBefore = toUnix(X509_get0_notBefore(cert));
  const auto notAfter = toUnix(X509_get0_notAfter(cert));
  if (notBefore && now < *notBefore) return "current time " + rfc3339(now) + " is before " + rfc3339(*notBefore);
  if (notAfter && now > *notAfter) return "current time " + rfc3339(now) + " is after " + rfc3339(*notAfter);
  return std::nullopt;
}

Error expired(const std::string& detail) {
  return Error("x509: certificate has expired or is not yet valid: " + detail);
}

// These codes all mean that no path to a trusted root was found. A lone leaf whose intermediate is
// absent gets one of them, and so does a self-signed leaf that isn't among the roots.
bool isUnknownAuthority(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

Result<X509StorePtr> makeStore(const TrustedRoots& roots) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return cryptoError("x509: creating the trust store");
  // Only nullopt selects the machine's store. An empty list gives a store without roots, against
  // which no chain verifies.
  if (!roots) {
    if (X509_STORE_set_default_paths(store.get()) != 1) return cryptoError("x509: loading the system roots");
    return store;
  }
  for (const std::string& der : *roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr root(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The store takes its own reference, so root can be released at the end of each round.
    if (!root || X509_STORE_add_cert(store.get(), root.get()) != 1) return cryptoError("x509: adding a trusted root");
  }
  return store;
}

bool isWeakDigest(int digestNid) {
  return digestNid == NID_md5 || digestNid == NID_md4 || digestNid == NID_md2 || digestNid == NID_md5_sha1 ||
         digestNid == NID_mdc2;
}

}  // namespace

Result<void> verifyChain(const std::vector<ParsedCertificate>& chain, const std::string& host,
                         const TrustedRoots& roots) {
  if (chain.empty()) return Error("x509: no certificate to verify");
  const std::time_t now = std::time(nullptr);
  // The leaf's own period first: an expired certificate from an unknown authority is
  // reported as expired, which is what its operator needs to hear.
  if (auto detail = outsideValidity(chain.front().x509(), now)) return expired(*detail);

  auto store = makeStore(roots);
  if (!store) return store.error();
  CertStackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return cryptoError("x509: building the chain");
  for (size_t i = 1; i < chain.size(); ++i) {
    if (sk_X509_push(untrusted.get(), chain[i].x509()) <= 0) return cryptoError("x509: building the chain");
    // The stack needs a reference of its own beside the one chain holds. It is taken after the
    // push has succeeded, so a failed push leaves no count raised.
    X509_up_ref(chain[i].x509());
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store->get(), chain.front().x509(), untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return cryptoError("x509: preparing the verification");
  }
  // The parameters belong to ctx and must not be freed here.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (!host.empty() && X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return cryptoError("x509: setting the host name");
  }

  const int verified = X509_verify_cert(ctx.get());
  // The outcome is read from ctx below, not from the error queue, so clearing the queue loses
  // nothing.
  ERR_clear_error();
  if (verified == 1) return {};
  const int code = X509_STORE_CTX_get_error(ctx.get());
  if (code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID) {
    X509* failing = X509_STORE_CTX_get_current_cert(ctx.get());
    // The failing certificate may be an intermediate or a root, so its own dates are quoted.
    // OpenSSL's text steps in when there is no such certificate or its dates look right against
    // now, which was read earlier.
    auto detail = failing ? outsideValidity(failing, now) : std::nullopt;
    return expired(detail.value_or(X509_verify_cert_error_string(code)));
  }
  if (isUnknownAuthority(code)) return Error("x509: certificate signed by unknown authority");
  return Error(std::string("x509: ") + X509_verify_cert_error_string(code));
}

bool selfSigned(const ParsedCertificate& cert) {
  // Differing names settle the matter before any signature work.
  if (cert.issuer() != cert.subject()) return false;
  int digestNid = NID_undef;
  int keyNid = NID_undef;
  // An unknown signature algorithm counts as not self-signed. Ed25519 has no separate digest, so
  // digestNid stays NID_undef and passes the weak-digest test.
  if (OBJ_find_sigid_algs(X509_get_signature_nid(cert.x509()), &digestNid, &keyNid) != 1 || isWeakDigest(digestNid)) {
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(cert.x509());
  // Equal names alone prove nothing: another key may have signed under the same name, so the
  // signature has to match the certificate's own key.
  const bool ok = key != nullptr && X509_verify(cert.x509(), key) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace quorvel::tlstrust
