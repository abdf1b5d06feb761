/*
 * Makes a new P-256 key with a certificate signed by it and stores both as PEM files.
 * buildIdentity works in memory only: it fills one X509 through the helpers, signs it once it is
 * complete, and has toDer encode the key and the certificate. generate writes nothing until that
 * has succeeded, so a failed build leaves existing files as they were. The first failing step ends
 * the run and its error is passed up unchanged.
 */
#include "tlstrust/generate.h"

#include <array>

#include <openssl/rand.h>

#include "tlstrust/openssl_handles.h"
#include "tlstrust/write_pem.h"

namespace quorvel::tlstrust {
namespace {

constexpr const char* commonName = "quorvel-server";

// Calls the i2d function twice: with a null target it only returns the length, then it writes the
// bytes and moves the pointer it was given past them. That is why p is a separate variable and not
// the start of der itself. A second length that differs from the first counts as a failure.
template <class Encode, class T>
Result<std::string> toDer(Encode encode, T* object, std::string_view what) {
  const int size = encode(object, nullptr);
  if (size <= 0) return cryptoError(what);
  std::string der(static_cast<size_t>(size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (encode(object, &p) != size) return cryptoError(what);
  return der;
}

// The same local date and time ten calendar years on; mktime turns 29 February of a
// year without one into 1 March.
Result<std::time_t> tenYearsAfter(std::time_t now) {
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return Error("converting the current time to local time");
  local.tm_year += 10;
  // With -1, mktime works out whether daylight saving time applies on the later date; today's flag
  // could shift the result by an hour.
  local.tm_isdst = -1;
  const std::time_t later = std::mktime(&local);
  if (later == static_cast<std::time_t>(-1)) return Error("computing the certificate's expiry time");
  return later;
}

// VALUE uses the syntax of OpenSSL's configuration files. CERT stands as both issuer and subject
// in the context because it signs itself. Position -1 appends, so the order of the calls is the
// order in the certificate. X509_add_ext stores a copy, which leaves ext to be freed here.
Result<void> addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return cryptoError("adding a certificate extension");
  return {};
}

// The 16 bytes are read as one big-endian number. If the first is 0x80 or more, DER puts a zero
// byte before it to keep the number positive, so the serial takes up to 17 bytes, within the 20
// that RFC 5280 allows.
Result<void> setSerial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return cryptoError("drawing the serial number");
  BignumPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  Asn1IntegerPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) return cryptoError("setting the serial number");
  return {};
}

// Subject and issuer must be equal in a self-signed certificate, so one name serves for both. The
// setters copy it, and name is still freed here.
Result<void> setNames(X509* cert) {
  X509NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) != 1 ||
      X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1) {
    return cryptoError("setting the certificate's names");
  }
  return {};
}

// Starting an hour before NOW lets a client whose clock is a little slow accept a fresh
// certificate.
Result<void> setValidity(X509* cert, std::time_t now) {
  auto notAfter = tenYearsAfter(now);
  if (!notAfter) return notAfter.error();
  // ASN1_TIME_set chooses UTCTime up to 2049 and GeneralizedTime from 2050 on.
  if (ASN1_TIME_set(X509_getm_notBefore(cert), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), *notAfter) == nullptr) {
    return cryptoError("setting the validity period");
  }
  return {};
}

}  // namespace

Result<GeneratedIdentity> buildIdentity(std::time_t now) {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return cryptoError("generating the ECDSA P-256 key");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return cryptoError("creating the certificate");
  if (auto r = setSerial(cert.get()); !r) return r.error();
  if (auto r = setNames(cert.get()); !r) return r.error();
  if (auto r = setValidity(cert.get(), now); !r) return r.error();
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return cryptoError("setting the public key");
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
    if (auto r = addExtension(cert.get(), nid, value); !r) return r.error();
  }
  // The signature covers the fields set above, so a change to them after this point would
  // invalidate it. X509_sign returns the signature's size, hence the test for <= 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return cryptoError("signing the certificate");

  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return cryptoError("encoding the private key as PKCS #8");
  auto keyDer = toDer(i2d_PKCS8_PRIV_KEY_INFO, pkcs8.get(), "encoding the private key as PKCS #8");
  if (!keyDer) return keyDer.error();
  auto certDer = toDer(i2d_X509, cert.get(), "encoding the certificate");
  if (!certDer) return certDer.error();
  return GeneratedIdentity{std::move(*keyDer), std::move(*certDer)};
}

Result<void> generate(const std::string& certPath, const std::string& keyPath) {
  auto identity = buildIdentity(std::time(nullptr));
  if (!identity) return identity.error();
  // The key is complete on disk before the certificate appears: an existing certificate
  // file marks a finished generation.
  if (auto written = writePEM(keyPath, "PRIVATE KEY", identity->keyDer, 0600); !written) return written;
  return writePEM(certPath, "CERTIFICATE", identity->certDer, 0644);
}

}  // namespace quorvel::tlstrust
