// The self-signed identity's settings in real handshakes.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>

#include "tlstrust/key_pair.h"
#include "tlstrust/pki.h"
#include "tlstrust/tls_loopback.h"
#include "tlstrust/tlstrust.h"

namespace quorvel::tlstrust {
namespace {

// The server uses a raw context pointer taken from config, so TearDown stops it while config still
// exists.
class SelfSignedSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ServerConfig(tmp.path());
    ASSERT_TRUE(made) << made.error().message();
    config.emplace(std::move(*made));
    server = std::make_unique<testing::LoopbackServer>(config->settings.context());
  }
  void TearDown() override { server.reset(); }
  testing::TempDir tmp;
  std::optional<SelfSignedConfig> config;
  std::unique_ptr<testing::LoopbackServer> server;
};

TEST_F(SelfSignedSettingsTest, ServesTheIdentityOverTls13WithoutAlpnOrClientCertificates) {
  // The client offers h2 so that the empty result below means the server selected nothing, not
  // that nothing was offered.
  auto hs = testing::handshake(server->port(), {.offerH2 = true});
  ASSERT_TRUE(hs.ok) << hs.error;
  EXPECT_EQ(hs.version, "TLSv1.3");
  EXPECT_EQ(hs.alpn, "");
  EXPECT_FALSE(hs.certificateRequested);
  // Loads the pair from the directory given to ServerConfig, so the served chain is checked
  // against the files there.
  auto pair = loadKeyPair(tmp / "server.crt", tmp / "server.key");
  ASSERT_TRUE(pair);
  EXPECT_EQ(hs.chain, (*pair)->chain);
}

TEST_F(SelfSignedSettingsTest, RefusesTls12Clients) {
  auto hs = testing::handshake(server->port(), {.tls12Only = true});
  EXPECT_FALSE(hs.ok);
}

TEST_F(SelfSignedSettingsTest, ContextIsSharedByCopiesAndOutlivesTheOriginal) {
  TLSSettings copy = config->settings;
  EXPECT_EQ(copy.context(), config->settings.context());
  // The server goes first, since its threads use the context; after config is dropped, only the
  // copy is left to keep that context alive.
  server.reset();
  config.reset();
  testing::LoopbackServer again(copy.context());
  EXPECT_TRUE(testing::handshake(again.port()).ok);
}

// Atomic because the callback runs on the server's worker thread while the test reads the count.
std::atomic<int> secretLines{0};
void countSecret(const SSL*, const char*) { ++secretLines; }

// The key-log callback is part of the context as built: every handshake reports its secrets.
TEST(SettingsKeyLogTest, TheGivenCallbackSeesEveryHandshakesSecrets) {
  testing::TempDir tmp;
  auto made = ServerConfig(tmp.path(), countSecret);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(SSL_CTX_get_keylog_callback(made->settings.context()), countSecret);
  testing::LoopbackServer server(made->settings.context());
  ASSERT_TRUE(testing::handshake(server.port()).ok);
  // handshake() reads the byte the server writes after SSL_accept has finished, so the lines are
  // already counted here.
  EXPECT_GE(secretLines.load(), 4);  // two handshake and two application traffic secrets

  // The same directory without a callback gives a context that has none.
  auto plain = ServerConfig(tmp.path());
  ASSERT_TRUE(plain);
  EXPECT_EQ(SSL_CTX_get_keylog_callback(plain->settings.context()), nullptr);
}

}  // namespace
}  // namespace quorvel::tlstrust
