// loadKeyPair: every failure message, the accepted key kinds and forms, and the chain.
#include "tlstrust/key_pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tlstrust/pki.h"

namespace quorvel::tlstrust {
namespace {

using ::testing::StartsWith;

// The EC pair is created once and shared by all tests in the suite. The static pointers own their
// objects, so tests borrow them and must neither free nor change them.
class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() takes the object out of its smart pointer, and TearDownTestSuite frees it. The key
    // has to come first, since the certificate is made from it.
    ecKey_ = testing::ecKey().release();
    ecCert_ = testing::makeCert({.cn = "ec.example"}, ecKey_).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(ecKey_);
    X509_free(ecCert_);
  }
  static std::string certPem() { return testing::pemOf(ecCert_); }
  static std::string keyPem() { return testing::pkcs8PemOf(ecKey_); }

  static EVP_PKEY* ecKey_;
  static X509* ecCert_;
};
EVP_PKEY* KeyPairTest::ecKey_ = nullptr;
X509* KeyPairTest::ecCert_ = nullptr;

// Most rows break one input and keep the other good, so the message can be tied to its cause. The
// switched row has both wrong and reports the certificate input, which shows that it is examined
// first.
TEST_F(KeyPairTest, FailureMessages) {
  // This key is of the same kind as the shared one, so it reaches the comparison of key values.
  // The RSA key stops earlier, at the comparison of kinds.
  auto otherEc = testing::ecKey();
  auto rsa = testing::rsaKey();
  auto x25519 = testing::x25519Key();
  // A leaf whose public key is X25519 (not a signing key), signed by an EC issuer.
  auto x25519Cert = testing::makeCert({.cn = "x"}, x25519.get(), ecCert_, ecKey_);
  const std::string b = testing::pemBlock("FOO", "foo");
  // Details of the input pick the wording. A lone private key in the certificate input is reported
  // as switched, but with a FOO block before it both types are listed. In the key input one
  // certificate has its own message, while two are listed. XPRIVATE KEY is refused though it ends
  // in the same letters, whereas EC PRIVATE KEY is accepted: the words need a space before them.
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;
    // Set for rows whose message ends in text from the underlying parser; rows that leave it out
    // are compared in full.
    bool prefixOnly = false;
  } cases[] = {
      {"empty certificate input", "", keyPem(), "tls: failed to find any PEM data in certificate input"},
      {"text only", "no blocks here\n", keyPem(), "tls: failed to find any PEM data in certificate input"},
      {"switched", keyPem(), certPem(),
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {"EC PRIVATE KEY in certificate input", testing::traditionalPemOf(ecKey_), keyPem(),
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {"other blocks only", b + testing::pemBlock("PRIVATE KEY", "k"), keyPem(),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [FOO PRIVATE KEY]"},
      {"one other block", testing::pemBlock("PUBLIC KEY", "p"), keyPem(),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [PUBLIC KEY]"},
      {"empty key input", certPem(), "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", certPem(), certPem(),
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"two certificates as key", certPem(), certPem() + certPem(),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
       "the following types: [CERTIFICATE CERTIFICATE]"},
      {"other block as key", certPem(), b,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
       "the following types: [FOO]"},
      {"type merely ending in PRIVATEKEY", certPem(), testing::pemBlock("XPRIVATE KEY", "k"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
       "the following types: [XPRIVATE KEY]"},
      {"unparseable key", certPem(), testing::pemBlock("PRIVATE KEY", "garbage"), "tls: failed to parse private key: ",
       true},
      {"unparseable leaf", testing::pemBlock("CERTIFICATE", "garbage"), keyPem(), "x509: ", true},
      {"key of another pair", certPem(), testing::pkcs8PemOf(otherEc.get()), "tls: private key does not match public key"},
      {"key of another kind", certPem(), testing::pkcs8PemOf(rsa.get()),
       "tls: private key type does not match public key type"},
      {"unknown key type", certPem(), testing::pkcs8PemOf(x25519.get()),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"unknown public key algorithm", testing::pemOf(x25519Cert.get()), keyPem(), "tls: unknown public key algorithm"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, which would otherwise show only the shared line.
    SCOPED_TRACE(c.name);
    auto got = keyPairFromPem(c.cert, c.key);
    ASSERT_FALSE(got);
    if (c.prefixOnly) {
      EXPECT_THAT(got.error().message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(KeyPairTest, ParseFailureKeepsThePkcs8CauseAttached) {
  auto got = keyPairFromPem(certPem(), testing::pemBlock("PRIVATE KEY", "garbage"));
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().cause(), nullptr);
  // The message is the fixed prefix plus the cause's own message, so nothing from the parser gets
  // lost.
  EXPECT_EQ(got.error().message(), "tls: failed to parse private key: " + got.error().cause()->message());
}

TEST_F(KeyPairTest, AcceptsRsaEcdsaAndEd25519InEveryForm) {
  auto rsa = testing::rsaKey();
  auto ed = testing::ed25519Key();
  auto rsaCert = testing::makeCert({.cn = "rsa"}, rsa.get());
  auto edCert = testing::makeCert({.cn = "ed"}, ed.get());
  // Each certificate belongs to the key in its row. RSA and ECDSA keys come in PKCS #8 and in
  // their older forms; Ed25519 has PKCS #8 alone. In the last row a certificate and some text
  // stand before the key and are skipped, though a certificate with no key after it is an error.
  const struct {
    const char* name;
    // Borrowed from the owners above, which outlive the loop.
    X509* cert;
    std::string key;
  } cases[] = {
      {"ECDSA PKCS #8", ecCert_, testing::pkcs8PemOf(ecKey_)},
      {"ECDSA RFC 5915", ecCert_, testing::traditionalPemOf(ecKey_)},
      {"RSA PKCS #8", rsaCert.get(), testing::pkcs8PemOf(rsa.get())},
      {"RSA PKCS #1", rsaCert.get(), testing::traditionalPemOf(rsa.get())},
      {"Ed25519 PKCS #8", edCert.get(), testing::pkcs8PemOf(ed.get())},
      {"key after a certificate block", ecCert_, certPem() + "text\n" + testing::pkcs8PemOf(ecKey_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = keyPairFromPem(testing::pemOf(c.cert), c.key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->chain, std::vector<std::string>{testing::derOf(c.cert)});
    EXPECT_EQ((*got)->leaf.der(), testing::derOf(c.cert));
    // EVP_PKEY_eq returns 1 for a match and zero or a negative number otherwise, so the result is
    // compared with 1 and not used as a truth value.
    EXPECT_EQ(EVP_PKEY_eq((*got)->key.get(), X509_get0_pubkey(c.cert)), 1);
  }
}

TEST_F(KeyPairTest, ChainIsEveryCertificateBlockInFileOrder) {
  auto k2 = testing::ecKey();
  auto second = testing::makeCert({.cn = "second"}, k2.get());
  // Only the first certificate has to parse. This block sits second, so it stays in chain as raw
  // bytes.
  const std::string garbageCert = testing::pemBlock("CERTIFICATE", "not a certificate");
  const std::string text = "intro\n" + testing::pemBlock("X509 CRL", "c") + certPem() + "between\n" +
                           garbageCert + testing::pemBlock("EC PARAMETERS", "p") + testing::pemOf(second.get());
  auto got = keyPairFromPem(text, keyPem());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->chain,
            (std::vector<std::string>{testing::derOf(ecCert_), "not a certificate", testing::derOf(second.get())}));
  // What the TLS layer can send after the leaf: the blocks that parse.
  ASSERT_EQ(sk_X509_num((*got)->servedChain.get()), 1);
  EXPECT_EQ(testing::derOf(sk_X509_value((*got)->servedChain.get(), 0)), testing::derOf(second.get()));
}

TEST_F(KeyPairTest, ExpiredAndNotYetValidPairsLoad) {
  // One range lies wholly in the past and one far in the future, both with the shared key, so only
  // the dates differ from a pair that is currently valid.
  for (auto [from, to] : {std::pair{testing::utc(2000, 1, 1), testing::utc(2001, 1, 1)},
                          std::pair{testing::utc(2090, 1, 1), testing::utc(2091, 1, 1)}}) {
    auto cert = testing::makeCert({.cn = "t", .notBefore = from, .notAfter = to}, ecKey_);
    EXPECT_TRUE(keyPairFromPem(testing::pemOf(cert.get()), keyPem()));
  }
}

TEST_F(KeyPairTest, FileErrors) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "c.pem", certPem());
  testing::writeFile(tmp / "k.pem", keyPem());
  // With both files missing the certificate is the one named, because it is read first.
  auto bothMissing = loadKeyPair(tmp / "none.crt", tmp / "none.key");
  ASSERT_FALSE(bothMissing);
  EXPECT_EQ(bothMissing.error().message(), "open " + (tmp / "none.crt") + ": no such file or directory");
  auto keyMissing = loadKeyPair(tmp / "c.pem", tmp / "none.key");
  ASSERT_FALSE(keyMissing);
  EXPECT_EQ(keyMissing.error().message(), "open " + (tmp / "none.key") + ": no such file or directory");
  // A directory can be opened for reading, and only the read fails, so the message begins with
  // "read" and not "open".
  auto directory = loadKeyPair(tmp.path(), tmp / "k.pem");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + tmp.path() + ": is a directory");
  // The same two files load together, so the failures above come from the paths and not from the
  // content.
  EXPECT_TRUE(loadKeyPair(tmp / "c.pem", tmp / "k.pem"));
}

}  // namespace
}  // namespace quorvel::tlstrust
