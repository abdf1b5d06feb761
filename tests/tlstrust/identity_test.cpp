// The self-signed identity: the generated files checked by OpenSSL itself, their
// permissions and atomic replacement, and ServerConfig from one start to the next.
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "tlstrust/fingerprint.h"
#include "tlstrust/generate.h"
#include "tlstrust/key_pair.h"
#include "tlstrust/pki.h"
#include "tlstrust/tlstrust.h"
#include "tlstrust/write_pem.h"

namespace quorvel::tlstrust {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Names are sorted because readdir promises no order. A directory that can't be opened gives an
// empty list, just like an empty one.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The fingerprint as the openssl command line computes it from the certificate file.
std::string opensslFingerprint(const std::string& certPath) {
  // The pipeline hashes the DER form of the certificate's public key, not the whole certificate,
  // and prints the digest as base64 on one line. It shares no code with Fingerprint, so agreement
  // between them means something.
  const std::string b64 = testing::run("openssl x509 -in '" + certPath +
                                       "' -pubkey -noout | openssl pkey -pubin -outform DER | "
                                       "openssl dgst -sha256 -binary | openssl base64 -A");
  std::string text = "SHA256:" + b64;
  while (!text.empty() && (text.back() == '=' || text.back() == '\n')) text.pop_back();
  return text;
}

// d2i_X509 moves the pointer it is given, so it gets a local copy. Input that doesn't parse gives
// a null Cert.
testing::Cert certFromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return testing::Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ASN.1 times are in UTC, so the fields go through timegm, not mktime, which would apply the local
// offset.
std::time_t timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// Takes the calendar year and a month from 1 to 12. A tm_isdst of -1 lets mktime work out whether
// daylight saving applies on that date.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The temporary directory plays the part of the identity directory, and crt() and key() are the
// two names ServerConfig uses inside it. The umask is fixed because the tests check exact modes,
// and 022 lets both 0600 and 0644 through unchanged.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  TempDir tmp;
  std::string crt() const { return tmp / "server.crt"; }
  std::string key() const { return tmp / "server.key"; }
};

// ---- the generated files, read by the openssl command line and OpenSSL's parser ----

TEST_F(IdentityTest, GeneratedCertificateHasExactlyTheListedContent) {
  // The clock is read on both sides of the call, so the start of validity can be checked against a
  // range without knowing the exact second that was used.
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(generate(crt(), key()));
  const std::time_t after = std::time(nullptr);

  const std::string text = testing::run("openssl x509 -in '" + crt() + "' -noout -text");
  EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = quorvel-server\n"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = quorvel-server\n"));
  EXPECT_THAT(text, HasSubstr("Public Key Algorithm: id-ecPublicKey"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: \n                DNS:localhost\n"));
  // These three are absent from the certificate, so the extension list stays at the three checked
  // above.
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
  EXPECT_EQ(text.find("Key Identifier"), std::string::npos);
  EXPECT_EQ(text.find("Unique ID"), std::string::npos);

  // Structure: PrintableString names, exactly three extensions in order, one critical.
  const std::string asn1 = testing::run("openssl asn1parse -in '" + crt() + "'");
  size_t printable = 0;
  // The step of one past each match keeps find from returning the same place again. Two hits are
  // expected: the issuer and the subject.
  for (size_t p = 0; (p = asn1.find("PRINTABLESTRING   :quorvel-server", p)) != std::string::npos; ++p) ++printable;
  EXPECT_EQ(printable, 2u);
  const size_t ku = asn1.find(":X509v3 Key Usage");
  const size_t eku = asn1.find(":X509v3 Extended Key Usage");
  const size_t san = asn1.find(":X509v3 Subject Alternative Name");
  ASSERT_NE(ku, std::string::npos);
  ASSERT_NE(eku, std::string::npos);
  ASSERT_NE(san, std::string::npos);
  EXPECT_LT(ku, eku);
  EXPECT_LT(eku, san);
  size_t extensions = 0;
  for (size_t p = 0; (p = asn1.find(":X509v3 ", p)) != std::string::npos; ++p) ++extensions;
  EXPECT_EQ(extensions, 3u);
  size_t critical = 0;
  // asn1parse prints a true BOOLEAN as 255. The critical flag is encoded only when it is true, so
  // the count of these lines is the count of critical extensions.
  for (size_t p = 0; (p = asn1.find("BOOLEAN           :255", p)) != std::string::npos; ++p) ++critical;
  EXPECT_EQ(critical, 1u);
  EXPECT_THAT(asn1, HasSubstr("OBJECT            :ecdsa-with-SHA256"));
  EXPECT_EQ(asn1.find("NULL"), std::string::npos);  // ecdsa-with-SHA256 has no parameters

  // Field by field through OpenSSL's parser.
  auto parsed = loadKeyPair(crt(), key());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The first chain entry is the leaf's DER. Parsing it again here checks what loadKeyPair
  // returned as well as what generate wrote.
  auto cert = certFromDer((*parsed)->chain.at(0));
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  // With a null second argument OpenSSL allocates a new BIGNUM, which the test has to free; the
  // serial itself stays owned by the certificate.
  const BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(const_cast<BIGNUM*>(serial));
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(X509_get_subject_name(cert.get()), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_PRINTABLESTRING);
  // Equal subject and issuer names are one half of being self-signed; the signature check with the
  // certificate's own key further down is the other.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  // Index 0 is the key usage extension, as the order checked in the asn1parse output shows.
  const ASN1_OCTET_STRING* kuDer = X509_EXTENSION_get_data(X509_get_ext(cert.get(), 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(kuDer)), ASN1_STRING_length(kuDer)),
            std::string("\x03\x02\x07\x80", 4));
  EXPECT_EQ(X509_get_ext_count(cert.get()), 3);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);

  const std::time_t notBefore = timeOf(X509_get0_notBefore(cert.get()));
  const std::time_t notAfter = timeOf(X509_get0_notAfter(cert.get()));
  // Validity starts one hour before generation, so both bounds are shifted by 3600 seconds.
  EXPECT_GE(notBefore, before - 3600);
  EXPECT_LE(notBefore, after - 3600);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  std::tm nowLocal{};
  localtime_r(&notBefore, &nowLocal);
  // Adding the hour back recovers the moment of generation, from which the ten years are counted.
  // Counting from notBefore would make the hour comparison below fail.
  const std::time_t generated = notBefore + 3600;
  localtime_r(&generated, &nowLocal);
  std::tm laterLocal{};
  localtime_r(&notAfter, &laterLocal);
  // Local calendar fields are compared instead of a number of seconds, because ten years hold a
  // varying number of leap days. A pair generated at 14:20:05 in 2026 should end at 14:20:05 in
  // 2036. Month and day are left out here, since 29 February moves to 1 March.
  EXPECT_EQ(laterLocal.tm_year, nowLocal.tm_year + 10);
  EXPECT_EQ(laterLocal.tm_hour, nowLocal.tm_hour);
  EXPECT_EQ(laterLocal.tm_min, nowLocal.tm_min);
  EXPECT_EQ(laterLocal.tm_sec, nowLocal.tm_sec);
}

TEST_F(IdentityTest, GeneratedKeyIsPkcs8EcP256OfExactlyTheDescribedForm) {
  ASSERT_TRUE(generate(crt(), key()));
  const std::string pkey = testing::run("openssl pkey -in '" + key() + "' -noout -text");
  EXPECT_THAT(pkey, HasSubstr("Private-Key: (256 bit)"));
  EXPECT_THAT(pkey, HasSubstr("ASN1 OID: prime256v1"));
  // The certificate carries the key's public half.
  EXPECT_EQ(testing::run("openssl pkey -in '" + key() + "' -pubout"),
            testing::run("openssl x509 -in '" + crt() + "' -noout -pubkey"));

  const std::string outer = testing::run("openssl asn1parse -in '" + key() + "'");
  // 138 octets: a 3-octet header and 135 octets of content.
  EXPECT_THAT(outer, HasSubstr("0:d=0  hl=3 l= 135 cons: SEQUENCE"));
  EXPECT_THAT(outer, HasSubstr("INTEGER           :00"));
  EXPECT_THAT(outer, HasSubstr("OBJECT            :id-ecPublicKey"));
  EXPECT_THAT(outer, HasSubstr("OBJECT            :prime256v1"));
  const size_t octets = outer.find("prim: OCTET STRING");
  ASSERT_NE(octets, std::string::npos);
  // asn1parse starts each line with the element's offset followed by a colon. The code goes back
  // from the OCTET STRING to the start of its line and cuts out that number, so -strparse can open
  // the inner key structure without a fixed offset in the test.
  const size_t lineStart = outer.rfind('\n', octets) + 1;
  const std::string offset = outer.substr(lineStart, outer.find(':', lineStart) - lineStart);
  const std::string inner = testing::run("openssl asn1parse -in '" + key() + "' -strparse " + offset);
  EXPECT_THAT(inner, HasSubstr("INTEGER           :01"));
  EXPECT_THAT(inner, HasSubstr("l=  32 prim: OCTET STRING"));
  EXPECT_THAT(inner, HasSubstr("cons: cont [ 1 ]"));
  // 66 octets are one for the count of unused bits and 65 for an uncompressed P-256 point: a
  // leading octet and two coordinates of 32 each.
  EXPECT_THAT(inner, HasSubstr("l=  66 prim: BIT STRING"));
  EXPECT_EQ(inner.find("cont [ 0 ]"), std::string::npos);  // no curve parameters inside

  auto identity = buildIdentity(std::time(nullptr));
  ASSERT_TRUE(identity);
  // The same 3 + 135 octets, now measured on the DER that buildIdentity returns before any PEM
  // encoding.
  EXPECT_EQ(identity->keyDer.size(), 138u);
}

TEST_F(IdentityTest, FilesAreStrictPemWithTheirPermissions) {
  ASSERT_TRUE(generate(crt(), key()));
  EXPECT_EQ(testing::modeOf(key()), 0600u);
  EXPECT_EQ(testing::modeOf(crt()), 0644u);
  for (const auto& [path, type] : {std::pair{key(), std::string("PRIVATE KEY")}, std::pair{crt(), std::string("CERTIFICATE")}}) {
    const std::string text = testing::readFile(path);
    const std::string der = testing::run("openssl base64 -d -in '" + path + "'");
    // Re-encoding the octets with OpenSSL's own PEM writer gives the same text, byte for byte.
    EXPECT_EQ(text, testing::pemBlock(type, der)) << path;
  }
  // An exact listing also shows that no temporary file stays behind after success.
  EXPECT_EQ(entriesOf(tmp.path()), (std::vector<std::string>{"server.crt", "server.key"}));
}

TEST_F(IdentityTest, ValidityRunsTenCalendarYearsInLocalTime) {
  // Both columns are built from local time, so the rows hold in whatever time zone the test runs.
  // 2038 and 2042 have no 29 February, so the date carries over to the next day while the time of
  // day stays the same.
  const struct {
    std::time_t now;
    std::time_t wantNotAfter;
  } cases[] = {
      {localTime(2028, 2, 29, 12, 30, 15), localTime(2038, 3, 1, 12, 30, 15)},  // 29 February → 1 March
      {localTime(2026, 5, 15, 8, 0, 0), localTime(2036, 5, 15, 8, 0, 0)},
      {localTime(2032, 2, 29, 23, 59, 59), localTime(2042, 3, 1, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    auto identity = buildIdentity(c.now);
    ASSERT_TRUE(identity);
    auto cert = certFromDer(identity->certDer);
    // The hour's allowance is plain elapsed time, unlike the end, which follows the calendar.
    EXPECT_EQ(timeOf(X509_get0_notBefore(cert.get())), c.now - 3600);
    EXPECT_EQ(timeOf(X509_get0_notAfter(cert.get())), c.wantNotAfter);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_UTCTIME);
  }
}

TEST_F(IdentityTest, GeneralizedTimeFrom2050) {
  // X.509 writes dates through 2049 as UTCTime and later ones as GeneralizedTime. Generation in
  // 2045 puts the start on one side of that boundary and the end, in 2055, on the other, so a
  // single certificate needs both forms.
  auto identity = buildIdentity(localTime(2045, 6, 1, 12, 0, 0));
  ASSERT_TRUE(identity);
  auto cert = certFromDer(identity->certDer);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(timeOf(X509_get0_notAfter(cert.get())), localTime(2055, 6, 1, 12, 0, 0));
}

TEST_F(IdentityTest, EveryGenerationHasItsOwnKeyAndSerial) {
  auto a = buildIdentity(std::time(nullptr));
  // Both calls get nearly the same time, often the same second, so the differences below can't
  // come from the clock.
  auto b = buildIdentity(std::time(nullptr));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->keyDer, b->keyDer);
  auto ca = certFromDer(a->certDer);
  auto cb = certFromDer(b->certDer);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())), 0);
}

// ---- writePEM: permissions, atomic replacement, errors naming the final path ----

TEST_F(IdentityTest, WritePemReplacesAWiderFileWithTheRequestedMode) {
  // The old file starts at mode 0666. Writing into it in place would keep that mode and leave a
  // private key readable by others; replacing the file gives it the requested 0600.
  testing::writeFile(key(), "old, world-readable");
  ::chmod(key().c_str(), 0666);
  ASSERT_TRUE(writePEM(key(), "PRIVATE KEY", "new", 0600));
  EXPECT_EQ(testing::modeOf(key()), 0600u);
  EXPECT_EQ(testing::readFile(key()), testing::pemBlock("PRIVATE KEY", "new"));
  // The new content went in under the final name alone.
  EXPECT_EQ(entriesOf(tmp.path()), std::vector<std::string>{"server.key"});
}

TEST_F(IdentityTest, WritePemFailureLeavesTheOldFileAndNoTemporary) {
  testing::writeFile(crt(), "previous content");
  // A write that the file size limit cuts short, like a full disk.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ ends the process by default. While it is ignored, a write beyond the limit fails with
  // EFBIG instead, which is the "file too large" in the expected message.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one again. It is restored before the assertions, because the limit covers every file this
  // process writes, including test output.
  struct rlimit small = old;
  small.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // 3000 octets become 4000 base64 characters, far beyond the limit of 100.
  auto written = writePEM(crt(), "CERTIFICATE", std::string(3000, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write " + crt() + ": file too large");
  // The old content survives because the failed write never reached the final path.
  EXPECT_EQ(testing::readFile(crt()), "previous content");
  EXPECT_EQ(entriesOf(tmp.path()), std::vector<std::string>{"server.crt"});
}

TEST_F(IdentityTest, WritePemErrorsNameTheFinalPath) {
  auto missingDir = writePEM(tmp / "absent/server.key", "PRIVATE KEY", "k", 0600);
  ASSERT_FALSE(missingDir);
  // The message gives the path the caller passed, not the name of a temporary file.
  EXPECT_EQ(missingDir.error().message(), "open " + (tmp / "absent/server.key") + ": no such file or directory");

  // A file can't be renamed over a directory, so the replacement itself fails here. The listing at
  // the end of the test shows that the temporary file is cleaned up on this path too.
  ASSERT_EQ(::mkdir(crt().c_str(), 0755), 0);  // a directory where the file should go
  ASSERT_EQ(::mkdir((crt() + "/inside").c_str(), 0755), 0);
  auto overDir = writePEM(crt(), "CERTIFICATE", "c", 0644);
  ASSERT_FALSE(overDir);
  // Only the start is compared; the system's reason after the path is left open.
  EXPECT_THAT(overDir.error().message(), ::testing::StartsWith("open " + crt() + ": "));
  EXPECT_EQ(entriesOf(tmp.path()), std::vector<std::string>{"server.crt"});
}

// ---- ServerConfig from one start to the next ----

TEST_F(IdentityTest, FirstStartGeneratesThenSecondStartLoadsUnchanged) {
  // The directory is empty at this point, so this call has to generate the pair.
  auto first = ServerConfig(tmp.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->settings.context(), nullptr);
  EXPECT_EQ(first->fingerprint, opensslFingerprint(crt()));
  // Seven characters of "SHA256:" plus 43 of base64: 32 digest octets encode to 44 characters, the
  // last of which is the padding that gets dropped.
  EXPECT_EQ(first->fingerprint.size(), 50u);
  EXPECT_EQ(first->fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(first->fingerprint.find('='), std::string::npos);
  // The search starts at index 7, just after the prefix, because the colon isn't in the base64
  // alphabet.
  EXPECT_EQ(first->fingerprint.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 7),
            std::string::npos);

  // Push the modification times into the past so that any rewrite would show.
  testing::setMtime(crt(), 1'600'000'000, 123);
  testing::setMtime(key(), 1'600'000'000, 456);
  const std::string crtBefore = testing::readFile(crt());
  const std::string keyBefore = testing::readFile(key());

  auto second = ServerConfig(tmp.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  // Equal content alone wouldn't rule out a rewrite with the same bytes, so the modification times
  // are compared as well, down to the nanosecond.
  EXPECT_EQ(testing::readFile(crt()), crtBefore);
  EXPECT_EQ(testing::readFile(key()), keyBefore);
  EXPECT_EQ(testing::mtimeOf(crt()).tv_sec, 1'600'000'000);
  EXPECT_EQ(testing::mtimeOf(crt()).tv_nsec, 123);
  EXPECT_EQ(testing::mtimeOf(key()).tv_nsec, 456);
}

// A missing certificate is what sets off generation. The key that is still there isn't reused:
// both files are new and the fingerprint changes.
TEST_F(IdentityTest, CertificateRemovedMakesANewIdentity) {
  auto first = ServerConfig(tmp.path());
  ASSERT_TRUE(first);
  const std::string oldKey = testing::readFile(key());
  ::unlink(crt().c_str());
  auto second = ServerConfig(tmp.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->fingerprint, first->fingerprint);
  EXPECT_NE(testing::readFile(key()), oldKey);
  EXPECT_EQ(second->fingerprint, opensslFingerprint(crt()));
}

// The opposite case: while the certificate exists ServerConfig only loads, so a missing key is an
// error and the identity isn't replaced behind the operator's back.
TEST_F(IdentityTest, KeyRemovedFailsWithoutGenerating) {
  ASSERT_TRUE(ServerConfig(tmp.path()));
  const std::string crtBefore = testing::readFile(crt());
  ::unlink(key().c_str());
  auto again = ServerConfig(tmp.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + key() + ": no such file or directory");
  EXPECT_EQ(testing::readFile(crt()), crtBefore);
  EXPECT_FALSE(testing::exists(key()));
}

TEST_F(IdentityTest, ExistingKeyIsOverwrittenWithOwnerOnlyPermissions) {
  // This text isn't PEM, so the start could not succeed if it tried to load the old key. With no
  // certificate present the key is replaced, and its 0644 mode goes with it.
  testing::writeFile(key(), "stale key");
  ::chmod(key().c_str(), 0644);
  auto config = ServerConfig(tmp.path());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(testing::modeOf(key()), 0600u);
}

TEST_F(IdentityTest, SwappedFilesAndForeignKey) {
  ASSERT_TRUE(ServerConfig(tmp.path()));
  const std::string crtText = testing::readFile(crt());
  const std::string keyText = testing::readFile(key());
  // Each file now holds the other's PEM. The certificate input is examined first, so the error is
  // about that one.
  testing::writeFile(crt(), keyText);
  testing::writeFile(key(), crtText);
  auto swapped = ServerConfig(tmp.path());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
            "may have been switched");

  // The certificate is put back, and the key comes from another identity of the same kind. That
  // leads to the mismatch of key values and not to the error about key types.
  testing::writeFile(crt(), crtText);
  auto other = buildIdentity(std::time(nullptr));
  ASSERT_TRUE(other);
  testing::writeFile(key(), testing::pemBlock("PRIVATE KEY", other->keyDer));
  auto foreign = ServerConfig(tmp.path());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "tls: private key does not match public key");
}

TEST_F(IdentityTest, SeveralCertificateBlocksAmongOthers) {
  auto leafIdentity = buildIdentity(std::time(nullptr));
  auto otherIdentity = buildIdentity(std::time(nullptr));
  ASSERT_TRUE(leafIdentity && otherIdentity);
  // Text between blocks and blocks of other types are passed over without being parsed: "crl" and
  // "p" aren't valid content for their types. The first CERTIFICATE block is the leaf, and later
  // ones follow it in the chain.
  testing::writeFile(crt(), "comment\n" + testing::pemBlock("X509 CRL", "crl") +
                                testing::pemBlock("CERTIFICATE", leafIdentity->certDer) + "text\n" +
                                testing::pemBlock("PARAMETERS", "p") +
                                testing::pemBlock("CERTIFICATE", otherIdentity->certDer));
  testing::writeFile(key(), testing::pemBlock("PRIVATE KEY", leafIdentity->keyDer));
  auto config = ServerConfig(tmp.path());
  ASSERT_TRUE(config) << config.error().message();
  auto pair = loadKeyPair(crt(), key());
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)->chain, (std::vector<std::string>{leafIdentity->certDer, otherIdentity->certDer}));
  // The leaf goes into a file of its own, so the expected fingerprint doesn't depend on which
  // block the tool picks from a file with several.
  testing::writeFile(tmp / "leaf.crt", testing::pemBlock("CERTIFICATE", leafIdentity->certDer));
  EXPECT_EQ(config->fingerprint, opensslFingerprint(tmp / "leaf.crt"));
}

TEST_F(IdentityTest, ExpiredPairLoadsWithoutAMessage) {
  auto key = testing::ecKey();
  // The local key hides the fixture's key(), which is why the path is written as this->key()
  // below. Validity ended in 2002, and loading still succeeds because dates aren't checked there.
  auto cert = testing::makeCert({.cn = "old", .notBefore = testing::utc(2001, 1, 1), .notAfter = testing::utc(2002, 1, 1)},
                                key.get());
  testing::writeFile(crt(), testing::pemOf(cert.get()));
  testing::writeFile(this->key(), testing::pkcs8PemOf(key.get()));
  auto config = ServerConfig(tmp.path());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->fingerprint, opensslFingerprint(crt()));
}

TEST_F(IdentityTest, AFileInTheDirectorysPlace) {
  testing::writeFile(tmp / "file", "x");
  auto config = ServerConfig(tmp / "file");
  ASSERT_FALSE(config);
  // The certificate's status fails with "not a directory", which isn't absence: loading reports it.
  EXPECT_EQ(config.error().message(), "open " + (tmp / "file/server.crt") + ": not a directory");
}

TEST_F(IdentityTest, InterruptedGenerationNeverLeavesAHalfCertificate) {
  // The key (about 240 bytes) fits under the limit, the certificate doesn't: the start
  // fails, but no partial server.crt stays to break the next start.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The limit falls between the two file sizes. The key is written before the certificate, so the
  // key is complete when the certificate's write fails.
  small.rlim_cur = 400;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto failed = ServerConfig(tmp.path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(failed);
  // ServerConfig puts its own context in front of the message from writePEM and keeps the original
  // error as the cause.
  EXPECT_EQ(failed.error().message(), "generating the server certificate: write " + crt() + ": file too large");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "write " + crt() + ": file too large");
  // The key stays and the certificate is absent, which the next start treats like a first start.
  EXPECT_EQ(entriesOf(tmp.path()), std::vector<std::string>{"server.key"});
  // With -noout a good key prints nothing, and stderr is merged in, so "0\n" alone means the key
  // parsed without complaint.
  EXPECT_EQ(testing::run("openssl pkey -in '" + key() + "' -noout 2>&1; echo $?"), "0\n");

  auto next = ServerConfig(tmp.path());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->fingerprint, opensslFingerprint(crt()));
}

TEST_F(IdentityTest, ReadOnlyDirectoryAsAnUnprivilegedUser) {
  const std::string dir = tmp / "ro";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::chmod(dir.c_str(), 0555);
  // Root ignores permission bits, so the call runs in a child that has become nobody.
  int fds[2];
  // The child has its own memory, so its result comes back to the parent through this pipe.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips exit handlers and buffered output copied from the
  // parent, and it reports by pipe and exit status because a gtest failure recorded here would be
  // lost with the process.
  if (child == 0) {
    ::close(fds[0]);
    // The group must change first: once the user ID has been given up, the process may no longer
    // change its group. Exit status 3 tells the parent that this failed and the test should be
    // skipped.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto config = ServerConfig(dir);
    const std::string message = config ? "ok" : config.error().message();
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  // Reading ends only when no write end is open, so the parent has closed its own copy before this
  // loop. The pipe is drained before waitpid, so the child can't block on a full pipe while the
  // parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "can't drop privileges to uid/gid 65534 here";
  // The key is the first file to be written, so it is the one named.
  EXPECT_EQ(message, "generating the server certificate: open " + dir + "/server.key: permission denied");
  EXPECT_TRUE(entriesOf(dir).empty());
}

TEST_F(IdentityTest, FingerprintUsesTheEncodedPublicKeyOnly) {
  // Same key, different certificates: same fingerprint. Other key: different.
  auto k = testing::ecKey();
  auto a = testing::makeCert({.cn = "a"}, k.get());
  auto b = testing::makeCert({.cn = "b", .dnsNames = {"b.example"}}, k.get());
  auto rsa = testing::rsaKey();
  auto c = testing::makeCert({.cn = "c"}, rsa.get());
  // EXPECT is used because ASSERT only works in functions that return void, and this lambda
  // returns the fingerprint.
  auto fp = [&](X509* cert) {
    auto parsed = ParsedCertificate::parse(testing::derOf(cert));
    EXPECT_TRUE(parsed);
    return Fingerprint(*parsed);
  };
  EXPECT_EQ(fp(a.get()), fp(b.get()));
  EXPECT_NE(fp(a.get()), fp(c.get()));
  testing::writeFile(tmp / "c.pem", testing::pemOf(c.get()));
  // The RSA certificate goes through the command line too, so the format is confirmed for a second
  // kind of key.
  EXPECT_EQ(fp(c.get()), opensslFingerprint(tmp / "c.pem"));
}

}  // namespace
}  // namespace quorvel::tlstrust
