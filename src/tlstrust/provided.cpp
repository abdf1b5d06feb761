/*
 * Loads the operator's certificate and key, puts the leaf into words and tests its chain once at
 * start-up. A Reloader gives the first pair, which supplies both the description and the chain for
 * verifyChain; the same Reloader then goes into the settings. A chain that doesn't verify leads to
 * a warning, not to an error. The text helpers return an empty string for what they can't read, so
 * describing a certificate can't stop the start-up.
 */
#include "tlstrust/provided.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "tlstrust/reloader.h"
#include "tlstrust/settings.h"

namespace quorvel::tlstrust {
namespace {

// The length comes from OpenSSL, so a zero byte inside the value doesn't cut the text short. A
// value that can't be converted leaves nothing in OpenSSL's error queue.
std::string utf8Of(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, value);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

// The last common name of NAME: in the usual most-general-first order of a distinguished
// name, the most specific one.
std::string commonNameOf(const X509_NAME* name) {
  int index = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    // With common names at entries 2 and 5, index becomes 2, then 5, and the search then returns a
    // negative number, so entry 5 is used.
    index = i;
  }
  if (index < 0) return {};
  return utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::string dnsNamesOf(X509* cert) {
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  std::string joined;
  // names is null when the extension is absent or can't be decoded. The result is then empty, as
  // it is for an extension listing only IP addresses, and describe turns to the common name.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    if (!joined.empty()) joined.append(", ");
    const ASN1_IA5STRING* dns = name->d.dNSName;
    joined.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  return joined;
}

std::string notAfterDate(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    ERR_clear_error();
    return {};
  }
  char buf[48];
  // tm counts years from 1900 and months from 0: year 126, month 0, day 9 prints as 2026-01-09.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

std::string describe(const ParsedCertificate& leaf) {
  std::string names = dnsNamesOf(leaf.x509());
  if (names.empty()) names = commonNameOf(X509_get_subject_name(leaf.x509()));
  return "certificate for " + names + ", issued by " + commonNameOf(X509_get_issuer_name(leaf.x509())) +
         ", valid until " + notAfterDate(leaf.x509());
}

std::string verificationWarning(const std::string& failure, bool hint) {
  std::string text = "warning: the certificate doesn't verify against this machine's trusted authorities (" + failure + ").";
  if (hint) text += "\n  The file has no intermediate certificate: with Let's Encrypt, use fullchain.pem, not cert.pem.";
  text +=
      "\n  Clients that can't verify it fall back to first-use trust and will refuse the server after its next "
      "renewal.\n  A private company CA is fine if every client machine has it installed.\n";
  return text;
}

Result<Configured> providedConfig(const std::string& certPath, const std::string& keyPath, std::FILE* warnings,
                                  const TrustedRoots& roots, KeyLogCallback keyLog) {
  // This first get() also records the files' modification time, so later handshakes re-read them
  // only after a newer change.
  auto reloader = std::make_shared<Reloader>(certPath, keyPath);
  auto pair = reloader->get();
  if (!pair) return Error::wrap("loading --tls-cert/--tls-key", pair.error());

  const ServerCertificate& loaded = **pair;
  std::string description = describe(loaded.leaf);

  // Further blocks that don't parse are left out of the verification silently.
  std::vector<ParsedCertificate> chain{loaded.leaf};
  // Starts at 1 because the parsed leaf already stands first in chain.
  for (size_t i = 1; i < loaded.chain.size(); ++i) {
    if (auto cert = ParsedCertificate::parse(loaded.chain[i])) chain.push_back(std::move(*cert));
  }
  // The empty host leaves names unchecked; only the chain, the purpose and the dates count.
  if (auto verified = verifyChain(chain, "", roots); !verified && warnings != nullptr) {
    // A self-signed certificate has no intermediate that could be lacking, so it gets no hint.
    const bool hint = chain.size() == 1 && !selfSigned(loaded.leaf);
    const std::string text = verificationWarning(verified.error().message(), hint);
    // One write, so that the lines stay together; a failed write changes nothing.
    (void)std::fwrite(text.data(), 1, text.size(), warnings);
    (void)std::fflush(warnings);
  }

  auto settings = SettingsFactory::reloading(std::move(reloader), keyLog);
  if (!settings) return settings.error();
  return Configured{std::move(*settings), std::move(description)};
}

Result<Configured> ProvidedConfig(const std::string& certPath, const std::string& keyPath, std::FILE* warnings,
                                  KeyLogCallback keyLog) {
  return providedConfig(certPath, keyPath, warnings, std::nullopt, keyLog);
}

}  // namespace quorvel::tlstrust
