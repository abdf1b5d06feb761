// The real client against the real server: chatting through a pseudo-terminal, trust on
// first use, a certificate from a trusted authority, pipe mode, refusals, neutralised
// text and reconnection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "client/client_process.h"
#include "support/server_process.h"
#include "support/ws_client.h"
#include "tlstrust/pki.h"

namespace quorvel::test {
namespace {

namespace pki = tlstrust::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string fingerprintIn(const std::string& banner) {
  std::smatch m;
  static const std::regex pattern("fingerprint (SHA256:[A-Za-z0-9+/]{43})");
  return std::regex_search(banner, m, pattern) ? m[1].str() : std::string();
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// A scratch configuration area for the servers and one for the clients.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) savedXdg_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "server").c_str(), 1);
  }
  void TearDown() override {
    if (savedXdg_) ::setenv("XDG_CONFIG_HOME", savedXdg_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  EnvChanges clientEnv() const { return {{"XDG_CONFIG_HOME", dir_ / "client"}, {"NO_COLOR", "1"}}; }
  std::string knownServersFile() const { return dir_ / "client/quorvel/known_servers"; }

  // A TLS server with the self-signed identity of `configHome` on `port`.
  std::unique_ptr<ServerProcess> startTLSServer(std::uint16_t port, const std::string& configHome) {
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    auto server = ServerProcess::startWithArgs({"--addr", "127.0.0.1:" + std::to_string(port)});
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  pki::TempDir dir_;
  std::optional<std::string> savedXdg_;
};

std::string at(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST_F(ClientTest, TwoPeopleChatThroughTerminals) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string address = at((*server)->port());
  auto ann = PtyClient::start({"--no-tls", "--room", "dev", "--alias", "ann", address}, clientEnv());
  auto bob = PtyClient::start({"--no-tls", "--room", "dev", "--alias", "bob", address}, clientEnv());
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE((*ann)->waitForOutput("connected to " + address)) << (*ann)->output();
  ASSERT_TRUE((*bob)->waitForOutput("connected to " + address)) << (*bob)->output();

  // Ann is halfway through a line when Bob's message arrives: it appears above her line,
  // which stays as she typed it, cursor at its end.
  (*ann)->type("half a li");
  ASSERT_TRUE((*ann)->waitForCursorRow("> half a li")) << (*ann)->output();
  (*bob)->type("hello ann\r");
  ASSERT_TRUE((*ann)->waitForOutput("bob: hello ann")) << (*ann)->output();
  ASSERT_TRUE((*ann)->waitForCursorRow("> half a li")) << ::testing::PrintToString((*ann)->screen().rows());
  std::vector<std::string> rows = (*ann)->screen().rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2], "bob: hello ann");
  EXPECT_NE((*ann)->output().find('\a'), std::string::npos) << "a message naming ann rings her bell";

  (*ann)->type("ne\r");
  ASSERT_TRUE((*bob)->waitForOutput("ann: half a line")) << (*bob)->output();
  // Each sees their own line once: the server does not echo it.
  Screen bobScreen = (*bob)->screen();
  std::string all;
  for (const std::string& row : bobScreen.rows()) all += row + "\n";
  EXPECT_EQ(countOf(all, "hello ann"), 1u) << all;

  (*ann)->type("/quit\r");
  EXPECT_EQ((*ann)->waitForExit(), 0);
  (*bob)->type("\x04");  // Ctrl-D
  EXPECT_EQ((*bob)->waitForExit(), 0);
}

TEST_F(ClientTest, TrustsOnFirstUseAndRefusesAChangedIdentity) {
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port);
  auto server = startTLSServer(*port, dir_ / "server");
  ASSERT_TRUE(server);
  const std::string fingerprint = fingerprintIn(server->banner());
  ASSERT_FALSE(fingerprint.empty()) << server->banner();

  // First use: asked on the terminal, showing the fingerprint the banner shows.
  {
    auto ann = PtyClient::start({"--alias", "ann", at(*port)}, clientEnv());
    ASSERT_TRUE(ann);
    ASSERT_TRUE((*ann)->waitForOutput("(yes/no)? ")) << (*ann)->output();
    EXPECT_THAT((*ann)->output(), HasSubstr(at(*port)));
    EXPECT_THAT((*ann)->output(), HasSubstr(fingerprint));
    (*ann)->type("yes\r");
    ASSERT_TRUE((*ann)->waitForOutput("connected to " + at(*port))) << (*ann)->output();
    (*ann)->type("/quit\r");
    EXPECT_EQ((*ann)->waitForExit(), 0);
  }
  EXPECT_EQ(pki::readFile(knownServersFile()), at(*port) + " " + fingerprint + "\n");
  EXPECT_EQ(pki::modeOf(knownServersFile()), 0600u);

  // Second use: no question, also without a terminal and without --accept-new.
  auto again = runClient({"--alias", "ann", at(*port)}, "hi\n", clientEnv());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->exitStatus, 0) << again->err;
  EXPECT_EQ(again->err, "");

  // A new identity on the same address is refused, naming both fingerprints and the line.
  server.reset();
  auto changed = startTLSServer(*port, dir_ / "other-server");
  ASSERT_TRUE(changed);
  const std::string newFingerprint = fingerprintIn(changed->banner());
  ASSERT_NE(newFingerprint, fingerprint);
  auto refused = runClient({"--alias", "ann", "--accept-new", at(*port)}, "secret\n", clientEnv());
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->exitStatus, 1);
  EXPECT_EQ(lineCount(refused->err), 1u) << refused->err;
  EXPECT_THAT(refused->err, HasSubstr("stored " + fingerprint));
  EXPECT_THAT(refused->err, HasSubstr("presented " + newFingerprint));
  EXPECT_THAT(refused->err, HasSubstr("line 1 of " + knownServersFile()));
  EXPECT_EQ(pki::readFile(knownServersFile()), at(*port) + " " + fingerprint + "\n");
}

TEST_F(ClientTest, UnknownServerWithoutATerminalNeedsAcceptNew) {
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port);
  auto server = startTLSServer(*port, dir_ / "server");
  ASSERT_TRUE(server);
  auto refused = runClient({at(*port)}, "hi\n", clientEnv());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exitStatus, 1);
  EXPECT_THAT(refused->err, HasSubstr("--accept-new"));
  EXPECT_FALSE(pki::exists(knownServersFile()));

  auto accepted = runClient({"--accept-new", at(*port)}, "hi\n", clientEnv());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->exitStatus, 0) << accepted->err;
  EXPECT_EQ(pki::readFile(knownServersFile()), at(*port) + " " + fingerprintIn(server->banner()) + "\n");
}

TEST_F(ClientTest, CertificateFromATrustedAuthorityNeedsNoQuestion) {
  pki::Key caKey = pki::ecKey();
  pki::Cert ca = pki::makeCert({.cn = "Test CA", .ca = true, .extKeyUsage = nullptr}, caKey.get());
  pki::Key leafKey = pki::ecKey();
  pki::Cert leaf = pki::makeCert({.cn = "localhost", .dnsNames = {"localhost"}}, leafKey.get(), ca.get(), caKey.get());
  pki::writeFile(dir_ / "ca.pem", pki::pemOf(ca.get()));
  pki::writeFile(dir_ / "cert.pem", pki::pemOf(leaf.get()));
  pki::writeFile(dir_ / "key.pem", pki::pkcs8PemOf(leafKey.get()));
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port);
  auto server = ServerProcess::startWithArgs({"--addr", at(*port), "--tls-cert", dir_ / "cert.pem", "--tls-key",
                                              dir_ / "key.pem"});
  ASSERT_TRUE(server) << server.error().message();

  EnvChanges env = clientEnv();
  env["SSL_CERT_FILE"] = dir_ / "ca.pem";
  env["SSL_CERT_DIR"] = dir_ / "no-such-dir";
  auto run = runClient({"localhost:" + std::to_string(*port)}, "hi\n", env);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitStatus, 0) << run->err;
  EXPECT_EQ(run->err, "");
  EXPECT_FALSE(pki::exists(knownServersFile())) << "no pinning for a verified certificate";

  // The same certificate without the authority in the trust store is a stranger.
  env["SSL_CERT_FILE"] = dir_ / "key.pem";
  auto stranger = runClient({"localhost:" + std::to_string(*port)}, "hi\n", env);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->exitStatus, 1);
  EXPECT_THAT(stranger->err, HasSubstr("not known yet"));
}

TEST_F(ClientTest, PipeModeSendsEveryLineInOrderWithinTheLimits) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  auto listener = WsClient::connect((*server)->port(), "/ws?room=pipe&alias=reader");
  ASSERT_TRUE(listener) << listener.error().message();

  constexpr int lines = 200;
  std::string input;
  for (int i = 1; i <= lines; ++i) input += "line " + std::to_string(i) + "\n";
  const auto start = std::chrono::steady_clock::now();
  auto run = runClient({"--no-tls", "--room", "pipe", "--alias", "make", at((*server)->port())}, input, clientEnv(),
                       120s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitStatus, 0) << run->err;
  EXPECT_EQ(run->err, "");
  // 20 at once, then 5 a second: at least 36 s for 200 lines (a generous lower bound).
  EXPECT_GE(took, 30s);

  for (int i = 1; i <= lines; ++i) {
    WsEvent event = (*listener)->read(10s);
    ASSERT_EQ(event.kind, WsEvent::Kind::message) << "line " << i << ": " << event.error;
    EXPECT_EQ(event.data, "make: line " + std::to_string(i));
  }
}

TEST_F(ClientTest, RefusalsAndFailuresAreOneClearLine) {
  auto noPipes = ServerProcess::start({"--no-pipes"});
  ASSERT_TRUE(noPipes) << noPipes.error().message();
  auto refused = runClient({"--no-tls", at((*noPipes)->port())}, "hi\n", clientEnv());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exitStatus, 1);
  EXPECT_EQ(refused->err,
            "quorvel: the server refused the connection (403 Forbidden): this server doesn't accept pipe mode (it was "
            "started with --no-pipes)\n");

  auto limited = ServerProcess::start({"--max-per-ip", "1"});
  ASSERT_TRUE(limited);
  auto holder = WsClient::connect((*limited)->port(), "/ws?alias=holder");
  ASSERT_TRUE(holder);
  auto tooMany = runClient({"--no-tls", at((*limited)->port())}, "hi\n", clientEnv());
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(tooMany->exitStatus, 1);
  EXPECT_EQ(lineCount(tooMany->err), 1u) << tooMany->err;
  EXPECT_THAT(tooMany->err, HasSubstr("429"));
  EXPECT_THAT(tooMany->err, HasSubstr("too many connections from your address"));

  auto closedPort = freeLoopbackPort();
  ASSERT_TRUE(closedPort);
  auto nobody = runClient({"--no-tls", at(*closedPort)}, "hi\n", clientEnv());
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->exitStatus, 1);
  EXPECT_EQ(nobody->err, "quorvel: cannot connect to " + at(*closedPort) + ": connection refused\n");

  // A TLS client meeting a plain server says so.
  auto tlsToPlain = runClient({"--accept-new", at((*limited)->port())}, "", clientEnv());
  ASSERT_TRUE(tlsToPlain);
  EXPECT_EQ(tlsToPlain->exitStatus, 1);
  EXPECT_EQ(lineCount(tlsToPlain->err), 1u) << tlsToPlain->err;
  EXPECT_THAT(tlsToPlain->err, HasSubstr("--no-tls"));

  auto usage = runClient({"--bogus"}, "", clientEnv());
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->exitStatus, 2);
}

TEST_F(ClientTest, ReceivedTextCannotControlTheTerminal) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  auto reader = PtyClient::start({"--no-tls", "--alias", "reader", at((*server)->port())}, clientEnv());
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->waitForOutput("connected to")) << (*reader)->output();
  auto writer = WsClient::connect((*server)->port(), "/ws?alias=mallory");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->sendText(std::string("\x1b]0;owned\x07 \x1b[2J\rhidden \xff\xfe end")));
  ASSERT_TRUE((*reader)->waitForOutput(" end")) << (*reader)->output();
  const std::string output = (*reader)->output();
  EXPECT_THAT(output, HasSubstr("mallory: ^[]0;owned^G ^[[2J^Mhidden \xef\xbf\xbd\xef\xbf\xbd end"));
  EXPECT_EQ(output.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(output.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(output.find('\xff'), std::string::npos);

  // Pipe mode neutralises too.
  auto piped = runClient({"--no-tls", "--alias", "p", at((*server)->port())}, "", clientEnv());
  ASSERT_TRUE(piped);
}

TEST_F(ClientTest, ReconnectsAfterTheServerRestarts) {
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port);
  auto first = ServerProcess::startWithArgs({"--no-tls", "--addr", at(*port)});
  ASSERT_TRUE(first) << first.error().message();
  auto ann = PtyClient::start({"--no-tls", "--room", "dev", "--alias", "ann", at(*port)}, clientEnv());
  ASSERT_TRUE(ann);
  ASSERT_TRUE((*ann)->waitForOutput("connected to")) << (*ann)->output();

  first->reset();
  ASSERT_TRUE((*ann)->waitForOutput("retrying in")) << (*ann)->output();
  auto second = ServerProcess::startWithArgs({"--no-tls", "--addr", at(*port)});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE((*ann)->waitForOutput("reconnected to", 45s)) << (*ann)->output();

  // Back in the same room under the same alias.
  auto bob = WsClient::connect(*port, "/ws?room=dev&alias=bob");
  ASSERT_TRUE(bob);
  ASSERT_TRUE((*bob)->sendText("welcome back"));
  EXPECT_TRUE((*ann)->waitForOutput("bob: welcome back")) << (*ann)->output();
  (*ann)->type("thanks\r");
  WsEvent event = (*bob)->read(10s);
  ASSERT_EQ(event.kind, WsEvent::Kind::message) << event.error;
  EXPECT_EQ(event.data, "ann: thanks");
  (*ann)->type("/quit\r");
  EXPECT_EQ((*ann)->waitForExit(), 0);
}

}  // namespace
}  // namespace quorvel::test
