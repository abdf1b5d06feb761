// The operator's certificate at start-up: description, verification, warning, selfSigned.
#include "tlstrust/provided.h"

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tlstrust/key_pair.h"
#include "tlstrust/pki.h"
#include "tlstrust/verify.h"

namespace quorvel::tlstrust {
namespace {

using ::testing::StartsWith;
using testing::Cert;
using testing::Key;

const std::string unknownAuthority = "x509: certificate signed by unknown authority";
const std::string lineTwo = "\n  Clients that can't verify it fall back to first-use trust and will refuse the server after its next renewal.";
const std::string lineThree = "\n  A private company CA is fine if every client machine has it installed.\n";
const std::string hintLine = "\n  The file has no intermediate certificate: with Let's Encrypt, use fullchain.pem, not cert.pem.";

std::string warningFor(const std::string& failure, bool hint) {
  return "warning: the certificate doesn't verify against this machine's trusted authorities (" + failure + ")." +
         (hint ? hintLine : "") + lineTwo + lineThree;
}

// A small PKI: root → intermediate → leaves, plus self-signed certificates.
class ProvidedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rootKey = testing::ecKey().release();
    interKey = testing::ecKey().release();
    leafKey = testing::ecKey().release();
    root = testing::makeCert({.cn = "Test Root", .ca = true}, rootKey).release();
    inter = testing::makeCert({.cn = "Test Intermediate", .ca = true}, interKey, root, rootKey).release();
    leaf = testing::makeCert({.cn = "leaf cn", .dnsNames = {"a.example", "b.example"},
                              .notAfter = testing::utc(2031, 7, 4, 23, 59, 59)},
                             leafKey, inter, interKey)
               .release();
  }
  static void TearDownTestSuite() {
    for (X509* c : {root, inter, leaf}) X509_free(c);
    for (EVP_PKEY* k : {rootKey, interKey, leafKey}) EVP_PKEY_free(k);
  }

  static ParsedCertificate parsed(X509* cert) {
    auto p = ParsedCertificate::parse(testing::derOf(cert));
    EXPECT_TRUE(p);
    return *p;
  }

  struct Outcome {
    std::optional<Configured> configured;
    std::string error;
    std::string warnings;
  };
  // providedConfig over files holding CERT_TEXT and KEY_TEXT, trusting ROOTS.
  Outcome run(const std::string& certText, const std::string& keyText, const TrustedRoots& roots) {
    testing::writeFile(tmp / "cert.pem", certText);
    testing::writeFile(tmp / "key.pem", keyText);
    return runFiles(tmp / "cert.pem", tmp / "key.pem", roots);
  }
  Outcome runFiles(const std::string& certPath, const std::string& keyPath, const TrustedRoots& roots) {
    std::FILE* sink = std::tmpfile();
    auto result = providedConfig(certPath, keyPath, sink, roots);
    Outcome out;
    std::rewind(sink);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) out.warnings.append(buf, n);
    std::fclose(sink);
    if (result) {
      out.configured.emplace(std::move(*result));
    } else {
      out.error = result.error().message();
    }
    return out;
  }
  static TrustedRoots trustRoot() { return std::vector<std::string>{testing::derOf(root)}; }
  static TrustedRoots trustNothing() { return std::vector<std::string>{}; }

  static EVP_PKEY *rootKey, *interKey, *leafKey;
  static X509 *root, *inter, *leaf;
  testing::TempDir tmp;
};
EVP_PKEY *ProvidedTest::rootKey, *ProvidedTest::interKey, *ProvidedTest::leafKey;
X509 *ProvidedTest::root, *ProvidedTest::inter, *ProvidedTest::leaf;

TEST_F(ProvidedTest, DescriptionForms) {
  Key k = testing::ecKey();
  Key issuerKey = testing::ecKey();
  Cert noCnIssuer = testing::makeCert({.organization = "Org Only", .ca = true}, issuerKey.get());
  const struct {
    const char* name;
    Cert cert;
    std::string want;
  } cases[] = {
      {"DNS names in order", testing::makeCert({.cn = "ignored", .dnsNames = {"z.example", "a.example"},
                                                .notAfter = testing::utc(2030, 1, 2, 3, 4, 5)},
                                               k.get(), inter, interKey),
       "certificate for z.example, a.example, issued by Test Intermediate, valid until 2030-01-02"},
      {"other names never shown", testing::makeCert({.cn = "ignored", .dnsNames = {"only.example"}, .ipNames = {"192.0.2.1"},
                                                     .emailNames = {"x@example.org"}, .notAfter = testing::utc(2030, 12, 31, 23, 59, 59)},
                                                    k.get(), inter, interKey),
       "certificate for only.example, issued by Test Intermediate, valid until 2030-12-31"},
      {"common name without DNS names", testing::makeCert({.cn = "host.internal", .ipNames = {"192.0.2.1"},
                                                           .notAfter = testing::utc(2029, 2, 28)},
                                                          k.get(), inter, interKey),
       "certificate for host.internal, issued by Test Intermediate, valid until 2029-02-28"},
      {"neither", testing::makeCert({.organization = "No Names", .notAfter = testing::utc(2029, 2, 28)}, k.get(), inter, interKey),
       "certificate for , issued by Test Intermediate, valid until 2029-02-28"},
      {"issuer without common name", testing::makeCert({.cn = "c", .notAfter = testing::utc(2052, 6, 30, 12)}, k.get(),
                                                       noCnIssuer.get(), issuerKey.get()),
       "certificate for c, issued by , valid until 2052-06-30"},
      {"expired certificate", testing::makeCert({.cn = "old", .notBefore = testing::utc(2010, 1, 1),
                                                 .notAfter = testing::utc(2011, 3, 4)},
                                                k.get()),
       "certificate for old, issued by old, valid until 2011-03-04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parsed(c.cert.get())), c.want);
  }
}

TEST_F(ProvidedTest, VerifiedChainHasNoWarning) {
  auto out = run(testing::pemOf(leaf) + testing::pemOf(inter), testing::pkcs8PemOf(leafKey), trustRoot());
  ASSERT_TRUE(out.configured) << out.error;
  EXPECT_EQ(out.warnings, "");
  EXPECT_EQ(out.configured->description,
            "certificate for a.example, b.example, issued by Test Intermediate, valid until 2031-07-04");
  EXPECT_NE(out.configured->settings.context(), nullptr);
}

TEST_F(ProvidedTest, WarningWithAndWithoutTheHint) {
  Key selfKey = testing::ecKey();
  Cert self = testing::makeCert({.cn = "self.example", .dnsNames = {"self.example"}}, selfKey.get());
  Key directKey = testing::ecKey();
  Cert byRoot = testing::makeCert({.cn = "direct"}, directKey.get(), root, rootKey);
  const std::string garbage = testing::pemBlock("CERTIFICATE", "not a certificate");
  const struct {
    const char* name;
    std::string cert;
    EVP_PKEY* key;
    TrustedRoots roots;
    std::string want;
  } cases[] = {
      {"leaf alone, intermediate missing", testing::pemOf(leaf), leafKey, trustRoot(), warningFor(unknownAuthority, true)},
      {"leaf alone from an untrusted authority", testing::pemOf(byRoot.get()), directKey.get(), trustNothing(),
       warningFor(unknownAuthority, true)},
      {"leaf and intermediate, root untrusted", testing::pemOf(leaf) + testing::pemOf(inter), leafKey, trustNothing(),
       warningFor(unknownAuthority, false)},
      {"self-signed leaf alone", testing::pemOf(self.get()), selfKey.get(), trustRoot(),
       warningFor(unknownAuthority, false)},
      {"leaf followed only by an unparseable block", testing::pemOf(leaf) + garbage, leafKey, trustRoot(),
       warningFor(unknownAuthority, true)},
      {"garbage between leaf and intermediate is skipped", testing::pemOf(leaf) + garbage + testing::pemOf(inter),
       leafKey, trustRoot(), ""},
      {"self-signed leaf against this machine's store", testing::pemOf(self.get()), selfKey.get(), std::nullopt,
       warningFor(unknownAuthority, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.cert, testing::pkcs8PemOf(c.key), c.roots);
    ASSERT_TRUE(out.configured) << out.error;
    EXPECT_EQ(out.warnings, c.want);
  }
}

TEST_F(ProvidedTest, ExpiryIsReportedBeforeTheMissingAuthority) {
  Key k = testing::ecKey();
  Cert expired = testing::makeCert({.cn = "e", .notBefore = testing::utc(2020, 1, 1), .notAfter = testing::utc(2021, 1, 1, 12)},
                                   k.get(), inter, interKey);
  Cert future = testing::makeCert({.cn = "f", .notBefore = testing::utc(2090, 1, 1), .notAfter = testing::utc(2091, 1, 1)},
                                  k.get(), inter, interKey);
  for (auto [cert, roots, hint] : {std::tuple{expired.get(), trustRoot(), false}, std::tuple{expired.get(), trustNothing(), true},
                                   std::tuple{future.get(), trustRoot(), false}}) {
    // With the intermediate for the trusted case, alone for the untrusted one.
    const std::string chain = testing::pemOf(cert) + (hint ? "" : testing::pemOf(inter));
    auto out = run(chain, testing::pkcs8PemOf(k.get()), roots);
    ASSERT_TRUE(out.configured) << out.error;
    EXPECT_THAT(out.warnings, StartsWith("warning: the certificate doesn't verify against this machine's trusted "
                                         "authorities (x509: certificate has expired or is not yet valid: current time "));
    EXPECT_EQ(out.warnings.find(hintLine) != std::string::npos, hint);
    EXPECT_THAT(out.warnings, ::testing::HasSubstr(cert == expired.get() ? " is after 2021-01-01T12:00:00Z)." : " is before 2090-01-01T00:00:00Z)."));
  }
}

TEST_F(ProvidedTest, VerifyChainFailureTexts) {
  Key k = testing::ecKey();
  Cert clientOnly = testing::makeCert({.cn = "client", .extKeyUsage = "clientAuth"}, k.get(), inter, interKey);
  Key expiredInterKey = testing::ecKey();
  Cert expiredInter = testing::makeCert({.cn = "Old Intermediate", .notBefore = testing::utc(2015, 1, 1),
                                         .notAfter = testing::utc(2016, 1, 1), .ca = true},
                                        expiredInterKey.get(), root, rootKey);
  Cert underExpired = testing::makeCert({.cn = "u"}, k.get(), expiredInter.get(), expiredInterKey.get());

  auto verify = [&](std::vector<X509*> certs, const TrustedRoots& roots, const std::string& host = "") {
    std::vector<ParsedCertificate> chain;
    for (X509* c : certs) chain.push_back(parsed(c));
    auto r = verifyChain(chain, host, roots);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(verify({leaf, inter}, trustRoot()), "");
  EXPECT_EQ(verify({leaf, inter}, trustRoot(), "a.example"), "");
  EXPECT_THAT(verify({leaf, inter}, trustRoot(), "other.example"), StartsWith("x509: "));
  EXPECT_EQ(verify({leaf}, trustRoot()), unknownAuthority);
  EXPECT_EQ(verify({leaf, inter}, trustNothing()), unknownAuthority);
  EXPECT_EQ(verify({clientOnly.get(), inter}, trustRoot()), "x509: unsuitable certificate purpose");
  EXPECT_THAT(verify({underExpired.get(), expiredInter.get()}, trustRoot()),
              StartsWith("x509: certificate has expired or is not yet valid: current time "));
}

TEST_F(ProvidedTest, SelfSignedTest) {
  Key rsa = testing::rsaKey();
  Key ec = testing::ecKey();
  Key ed = testing::ed25519Key();
  Key other = testing::ecKey();
  const struct {
    const char* name;
    Cert cert;
    bool want;
  } cases[] = {
      {"ECDSA SHA-256", testing::makeCert({.cn = "s"}, ec.get()), true},
      {"RSA SHA-256", testing::makeCert({.cn = "s"}, rsa.get()), true},
      {"RSA SHA-1", testing::makeCert({.cn = "s", .md = EVP_sha1()}, rsa.get()), true},
      {"ECDSA SHA-1", testing::makeCert({.cn = "s", .md = EVP_sha1()}, ec.get()), true},
      {"Ed25519", testing::makeCert({.cn = "s"}, ed.get()), true},
      {"RSA MD5", testing::makeCert({.cn = "s", .md = EVP_md5()}, rsa.get()), false},
      {"issued by another", testing::makeCert({.cn = "s"}, ec.get(), inter, interKey), false},
      {"own name, another signer", testing::makeCert({.cn = "s", .issuerIsSubject = true}, ec.get(), inter, other.get()),
       false},
      {"a CA root", testing::makeCert({.cn = "root", .ca = true}, ec.get()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selfSigned(parsed(c.cert.get())), c.want);
  }
}

TEST_F(ProvidedTest, StartUpFailures) {
  testing::writeFile(tmp / "cert.pem", testing::pemOf(leaf));
  testing::writeFile(tmp / "key.pem", testing::pkcs8PemOf(leafKey));
  const struct {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"certificate missing (both)", tmp / "none.crt", tmp / "none.key",
       "loading --tls-cert/--tls-key: stat " + (tmp / "none.crt") + ": no such file or directory"},
      {"key missing", tmp / "cert.pem", tmp / "none.key",
       "loading --tls-cert/--tls-key: stat " + (tmp / "none.key") + ": no such file or directory"},
      {"through a missing directory", tmp / "nodir/cert.pem", tmp / "key.pem",
       "loading --tls-cert/--tls-key: stat " + (tmp / "nodir/cert.pem") + ": no such file or directory"},
      {"switched", tmp / "key.pem", tmp / "cert.pem",
       "loading --tls-cert/--tls-key: tls: failed to find certificate PEM data in certificate input, but did find a "
       "private key; PEM inputs may have been switched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = runFiles(c.cert, c.key, trustRoot());
    EXPECT_FALSE(out.configured);
    EXPECT_EQ(out.error, c.want);
    EXPECT_EQ(out.warnings, "");
  }
  Key other = testing::ecKey();
  auto mismatch = run(testing::pemOf(leaf), testing::pkcs8PemOf(other.get()), trustRoot());
  EXPECT_EQ(mismatch.error, "loading --tls-cert/--tls-key: tls: private key does not match public key");
}

TEST_F(ProvidedTest, PublicEntryUsesThisMachinesTrustStore) {
  testing::writeFile(tmp / "cert.pem", testing::pemOf(leaf) + testing::pemOf(inter));
  testing::writeFile(tmp / "key.pem", testing::pkcs8PemOf(leafKey));
  std::FILE* sink = std::tmpfile();
  auto configured = ProvidedConfig(tmp / "cert.pem", tmp / "key.pem", sink);
  ASSERT_TRUE(configured) << configured.error().message();
  std::rewind(sink);
  char buf[2048] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, sink);
  std::fclose(sink);
  EXPECT_EQ(std::string(buf, n), warningFor(unknownAuthority, false));
  // No warning stream at all is allowed too.
  EXPECT_TRUE(ProvidedConfig(tmp / "cert.pem", tmp / "key.pem", nullptr));
}

}  // namespace
}  // namespace quorvel::tlstrust
