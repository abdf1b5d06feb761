// Server: the choice between the self-signed identity and the operator's certificate.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "tlstrust/pki.h"
#include "tlstrust/tls_loopback.h"
#include "tlstrust/tlstrust.h"

namespace quorvel::tlstrust {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string opensslFingerprint(const std::string& certPath) {
  std::string text = "SHA256:" + testing::run("openssl x509 -in '" + certPath +
                                              "' -pubkey -noout | openssl pkey -pubin -outform DER | "
                                              "openssl dgst -sha256 -binary | openssl base64 -A");
  while (text.back() == '=' || text.back() == '\n') text.pop_back();
  return text;
}

class ServerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp.path()};
};

TEST_F(ServerTest, OnePathAloneIsRefusedBeforeAnythingIsTouched) {
  for (auto [cert, key] : {std::pair{std::string("cert.pem"), std::string()}, std::pair{std::string(), std::string("key.pem")}}) {
    auto r = Server(cert, key, stderr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "--tls-cert and --tls-key must be used together");
  }
  EXPECT_FALSE(testing::exists(tmp / "quorvel"));
}

TEST_F(ServerTest, DefaultIsTheSelfSignedIdentity) {
  auto r = Server("", "", stderr);
  ASSERT_TRUE(r) << r.error().message();
  const std::string prefix = "self-signed \xc2\xb7 fingerprint ";
  ASSERT_EQ(prefix.size(), 27u);
  EXPECT_EQ(r->description, prefix + opensslFingerprint(tmp / "quorvel/server.crt"));
  EXPECT_EQ(testing::modeOf(tmp / "quorvel"), 0700u);
  testing::LoopbackServer server(r->settings.context());
  auto hs = testing::handshake(server.port());
  EXPECT_TRUE(hs.ok) << hs.error;
  EXPECT_EQ(hs.version, "TLSv1.3");

  auto again = Server("", "", stderr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->description, r->description);
}

TEST_F(ServerTest, FailuresOfThePartsPassUnchanged) {
  {
    ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    auto r = Server("", "", stderr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "$HOME is not defined");
  }
  testing::writeFile(tmp / "quorvel", "a file");
  auto blocked = Server("", "", stderr);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + (tmp / "quorvel") + ": not a directory");

  auto missing = Server(tmp / "none.crt", tmp / "none.key", stderr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "loading --tls-cert/--tls-key: stat " + (tmp / "none.crt") + ": no such file or directory");
}

TEST_F(ServerTest, BothPathsGiveTheOperatorsCertificate) {
  testing::Key key = testing::ecKey();
  testing::Cert cert = testing::makeCert({.cn = "op", .dnsNames = {"chat.example"}, .notAfter = testing::utc(2033, 3, 3)}, key.get());
  testing::writeFile(tmp / "c.pem", testing::pemOf(cert.get()));
  testing::writeFile(tmp / "k.pem", testing::pkcs8PemOf(key.get()));
  std::FILE* sink = std::tmpfile();
  auto r = Server(tmp / "c.pem", tmp / "k.pem", sink);
  std::fclose(sink);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->description, "certificate for chat.example, issued by op, valid until 2033-03-03");
  EXPECT_FALSE(testing::exists(tmp / "quorvel"));  // the identity directory isn't made
  testing::LoopbackServer server(r->settings.context());
  auto hs = testing::handshake(server.port());
  ASSERT_TRUE(hs.ok) << hs.error;
  EXPECT_EQ(hs.chain, std::vector<std::string>{testing::derOf(cert.get())});
}

}  // namespace
}  // namespace quorvel::tlstrust
