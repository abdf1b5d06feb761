// The real client against the real server: chatting through a pseudo-terminal, trust on
// first use, a certificate from a trusted authority, pipe mode, refusals, neutralised
// text and reconnection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_process.h"
#include "client/hostile_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"
#include "tlstrust/pki.h"
#include "ws/upgrade.h"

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
  // In local time, highlighted since it names her.
  EXPECT_THAT(rows[rows.size() - 2], ::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9] bob: hello ann"));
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

// Typing never holds the network back: messages that arrive while a line is half typed
// are shown at once above it, line after line, and so is the server's close when it
// drains, so that it needn't cut the client at its timeout.
TEST_F(ClientTest, MessagesAndClosesAreShownWhileTyping) {
  auto server = ServerProcess::start({"--drain-timeout", "10s"});
  ASSERT_TRUE(server) << server.error().message();
  const std::string address = at((*server)->port());
  auto ann = PtyClient::start({"--no-tls", "--room", "dev", "--alias", "ann", address}, clientEnv());
  ASSERT_TRUE(ann);
  ASSERT_TRUE((*ann)->waitForOutput("connected to " + address)) << (*ann)->output();
  auto bob = WsClient::connect((*server)->port(), "/ws?room=dev&alias=bob");
  ASSERT_TRUE(bob) << bob.error().message();

  for (int i = 1; i <= 3; ++i) {
    const std::string half = "line " + std::to_string(i) + " half";
    (*ann)->type(half);
    ASSERT_TRUE((*ann)->waitForCursorRow("> " + half)) << (*ann)->output();
    ASSERT_TRUE((*bob)->sendText("message " + std::to_string(i)));
    EXPECT_TRUE((*ann)->waitForOutput("bob: message " + std::to_string(i), 1500ms))
        << "line " << i << ": not shown while typing\n" << (*ann)->output();
    EXPECT_TRUE((*ann)->waitForCursorRow("> " + half)) << ::testing::PrintToString((*ann)->screen().rows());
    (*ann)->type(" done\r");
    WsEvent event = (*bob)->read(10s);
    ASSERT_EQ(event.kind, WsEvent::Kind::message) << event.error;
    EXPECT_EQ(event.data, "ann: " + half + " done");
  }

  // A drain: the close is shown at once and answered, so the server ends long before its
  // timeout; the half-typed line stays.
  ASSERT_TRUE((*bob)->close());
  (*ann)->type("unsent");
  ASSERT_TRUE((*ann)->waitForCursorRow("> unsent")) << (*ann)->output();
  const auto drainStart = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill((*server)->pid(), SIGTERM), 0);
  EXPECT_TRUE((*ann)->waitForOutput("the server went away", 2s)) << (*ann)->output();
  while ((*server)->running() && std::chrono::steady_clock::now() - drainStart < 10s)
    std::this_thread::sleep_for(20ms);
  EXPECT_LT(std::chrono::steady_clock::now() - drainStart, 3s) << "the server waited for the client's close";
  EXPECT_THAT((*ann)->screen().cursorRow(), ::testing::EndsWith("> unsent"));
}

// A message arriving while the line being typed fills more than one row: the whole line
// moves below the message, drawn once, whatever the width of its characters (East Asian
// characters take two columns, and one that doesn't fit at a row's end starts the next).
TEST_F(ClientTest, AWrappedLineMovesBelowAMessageWhole) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string address = at((*server)->port());
  EnvChanges env = clientEnv();
  env["LC_ALL"] = "C.UTF-8";
  auto ann = PtyClient::start({"--no-tls", "--room", "dev", "--alias", "ann", "--no-timestamps", address}, env);
  ASSERT_TRUE(ann);
  ASSERT_TRUE((*ann)->waitForOutput("connected to " + address)) << (*ann)->output();
  auto bob = WsClient::connect((*server)->port(), "/ws?room=dev&alias=bob");
  ASSERT_TRUE(bob) << bob.error().message();

  std::string japanese;
  for (int i = 0; i < 6; ++i) japanese += "日本語のテキスト";  // 48 characters, 96 columns
  const std::string typedLines[] = {std::string(100, 'x'), japanese, "a" + japanese};
  auto screenText = [&] {
    std::string all;
    for (const std::string& row : (*ann)->screen().rows()) all += row + "\n";
    return all;
  };
  // The rows below the one starting at `from`, joined: where the input line is.
  auto joinedBelow = [](const std::string& all, std::size_t from) {
    std::string joined;
    for (std::size_t end = all.find('\n', from); end != std::string::npos && end + 1 < all.size();) {
      const std::size_t next = all.find('\n', end + 1);
      joined += all.substr(end + 1, next - end - 1);
      end = next;
    }
    return joined;
  };
  // Waits (generously) until `shows` holds for the screen's text; that text.
  auto waitForScreen = [&](const std::function<bool(const std::string&)>& shows) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const std::string all = screenText();
      if (shows(all) || std::chrono::steady_clock::now() >= deadline) return all;
      (*ann)->waitForOutput("\x01", 50ms);  // lets more output in
    }
  };
  int message = 0;
  for (const std::string& text : typedLines) {
    (*ann)->type(text);
    waitForScreen([&](const std::string& all) { return joinedBelow(all, 0).find("> " + text) != std::string::npos; });
    const std::string shown = "bob: message " + std::to_string(++message) + "\n";
    ASSERT_TRUE((*bob)->sendText(shown.substr(5, shown.size() - 6)));
    const std::string all = waitForScreen([&](const std::string& all) {
      return all.find(shown) != std::string::npos && joinedBelow(all, all.find(shown)) == "> " + text;
    });
    ASSERT_NE(all.find(shown), std::string::npos) << all;
    EXPECT_EQ(joinedBelow(all, all.find(shown)), "> " + text) << all;
    EXPECT_EQ(countOf(all, "> " + text.substr(0, 20)), 1u) << "the input line was drawn once\n" << all;
    (*ann)->type("\r");
    WsEvent event = (*bob)->read(10s);
    ASSERT_EQ(event.kind, WsEvent::Kind::message) << event.error;
    EXPECT_EQ(event.data, "ann: " + text);
  }
  (*ann)->type("/quit\r");
  EXPECT_EQ((*ann)->waitForExit(), 0);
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

// The peak memory of a process, in bytes (VmHWM), or 0 when unknown.
std::size_t peakMemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
  }
  return 0;
}

struct HostileCase {
  std::string name;
  std::function<void(HostileServer&)> script;
  std::string expected;  // in the one line on standard error
};

// Nothing a server says reaches the terminal unneutralised, and nothing it sends makes the
// client hold more than a little of it: a refusal's reason phrase and body, an endless
// body, an endless head.
TEST_F(ClientTest, AHostileServerCannotReachTheTerminalOrExhaustMemory) {
  const std::string endless(64 * 1024, 'A');
  const std::vector<HostileCase> cases = {
      {"escapes in the refusal",
       [](HostileServer& s) {
         const std::string body = "\x1b]52;c;b3duZWQ=\x07\x1b[2Jgo away\xe2\x80\xae\n";
         s.send("HTTP/1.1 403 \x1b]0;owned\x07\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
       },
       "(403 ^[]0;owned^G): ^[]52;c;b3duZWQ=^G^[[2Jgo away<U+202E>"},
      {"an endless refusal body",
       [&endless](HostileServer& s) {
         if (!s.send("HTTP/1.1 503 Busy\r\n\r\n")) return;
         while (s.send(endless)) {
         }
       },
       "(503 Busy): AAAA"},
      {"an endless reply head",
       [&endless](HostileServer& s) {
         if (!s.send("HTTP/1.1 101 Switching Protocols\r\n")) return;
         while (s.send("X-Filler: " + endless + "\r\n")) {
         }
       },
       "reply head is too long"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = HostileServer::start([&c](HostileServer& self, const std::string&) { c.script(self); });
    ASSERT_TRUE(server) << server.error().message();
    auto run = runClient({"--no-tls", at((*server)->port())}, "hi\n", clientEnv(), 15s);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitStatus, 1);
    EXPECT_EQ(lineCount(run->err), 1u) << run->err;
    EXPECT_LT(run->err.size(), 700u) << run->err;
    EXPECT_EQ(run->err.find('\x1b'), std::string::npos) << run->err;
    EXPECT_THAT(run->err, HasSubstr(c.expected));
  }
}

// A server that pings without ever reading: one pong waits at a time, and the client stays
// small and answers the person.
TEST_F(ClientTest, APingFloodWithoutReadingKeepsTheClientSmall) {
  std::atomic<long> pings{0};
  auto server = HostileServer::start([&pings](HostileServer& self, const std::string& request) {
    const std::size_t at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    const std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    if (!self.send(ws::switchingProtocolsReply(ws::acceptValue(key)))) return;
    std::string ping = std::string("\x89\x7d") + std::string(125, 'p');
    std::string burst;
    for (int i = 0; i < 512; ++i) burst += ping;
    while (self.send(burst)) pings += 512;
  });
  ASSERT_TRUE(server) << server.error().message();
  EnvChanges env = clientEnv();
  // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB; a small one keeps
  // the peak about what the client holds. Other builds ignore the variable.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=8";
  auto ann = PtyClient::start({"--no-tls", "--alias", "ann", at((*server)->port())}, env);
  ASSERT_TRUE(ann);
  ASSERT_TRUE((*ann)->waitForOutput("connected to")) << (*ann)->output();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s) {  // the terminal kept drained meanwhile
    (*ann)->output();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(pings.load(), 1000) << "the flood did not get going";
  EXPECT_LT(peakMemoryOf((*ann)->pid()), 64u * 1024 * 1024);
  // Still typing along.
  (*ann)->type("still here");
  EXPECT_TRUE((*ann)->waitForCursorRow("> still here", 5s)) << ::testing::PrintToString((*ann)->screen().rows());
  (*server)->stop();
  EXPECT_TRUE((*ann)->waitForOutput("retrying in")) << (*ann)->output();
}

// The trust question waits for the person, however long they compare: the connection that
// showed the fingerprint is let go, and the fingerprint is remembered only after "yes" and
// the server's proof of it on a fresh connection.
TEST_F(ClientTest, TheTrustQuestionWaitsForThePerson) {
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port);
  auto server = startTLSServer(*port, dir_ / "server");
  ASSERT_TRUE(server);
  const std::string fingerprint = fingerprintIn(server->banner());
  auto ann = PtyClient::start({"--alias", "ann", at(*port)}, clientEnv());
  ASSERT_TRUE(ann);
  ASSERT_TRUE((*ann)->waitForOutput("(yes/no)? ")) << (*ann)->output();
  std::this_thread::sleep_for(15s);  // longer than the server waits for an unfinished connection
  EXPECT_FALSE(pki::exists(knownServersFile())) << "remembered before the answer";
  (*ann)->type("maybe\r");
  ASSERT_TRUE((*ann)->waitForOutput("Please type yes or no.")) << (*ann)->output();
  (*ann)->type("yes\r");
  ASSERT_TRUE((*ann)->waitForOutput("connected to " + at(*port))) << (*ann)->output();
  EXPECT_EQ(pki::readFile(knownServersFile()), at(*port) + " " + fingerprint + "\n");
  (*ann)->type("/quit\r");
  EXPECT_EQ((*ann)->waitForExit(), 0);

  // No: nothing remembered, and the advice where fingerprints are kept.
  std::filesystem::remove(knownServersFile());
  auto bob = PtyClient::start({"--alias", "bob", at(*port)}, clientEnv());
  ASSERT_TRUE(bob);
  ASSERT_TRUE((*bob)->waitForOutput("(yes/no)? ")) << (*bob)->output();
  (*bob)->type("no\r");
  EXPECT_EQ((*bob)->waitForExit(), 1);
  EXPECT_THAT((*bob)->output(), HasSubstr("was not trusted"));
  EXPECT_FALSE(pki::exists(knownServersFile()));
}

// The first connection is tried again like a lost one, the state in the prompt, unless
// --no-retry says not to. A server that ends the connection without a close frame is said
// to have closed it, in plain words, also over TLS.
TEST_F(ClientTest, TheFirstConnectionIsTriedAgainAndEndsAreToldPlainly) {
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port);
  auto ann = PtyClient::start({"--alias", "ann", "--accept-new", at(*port)}, clientEnv());
  ASSERT_TRUE(ann);
  ASSERT_TRUE((*ann)->waitForOutput("cannot connect to " + at(*port) + ": connection refused")) << (*ann)->output();
  ASSERT_TRUE((*ann)->waitForOutput("retrying in")) << (*ann)->output();
  EXPECT_THAT((*ann)->screen().cursorRow(), ::testing::StartsWith("[not connected (connection refused), retrying in"));
  auto server = startTLSServer(*port, dir_ / "server");
  ASSERT_TRUE(server);
  ASSERT_TRUE((*ann)->waitForOutput("connected to " + at(*port), 20s)) << (*ann)->output();

  ::kill(server->pid(), SIGKILL);
  ASSERT_TRUE((*ann)->waitForOutput("*** the server closed the connection")) << (*ann)->output();
  EXPECT_THAT((*ann)->output(), ::testing::Not(HasSubstr("tls:")));
  (*ann)->type("/quit\r");
  EXPECT_EQ((*ann)->waitForExit(), 0);

  auto once = PtyClient::start({"--no-tls", "--no-retry", at(*port)}, clientEnv());
  ASSERT_TRUE(once);
  EXPECT_EQ((*once)->waitForExit(), 1);
  EXPECT_THAT((*once)->output(), HasSubstr("quorvel: cannot connect to " + at(*port) + ": connection refused"));
}

// The small things: no empty messages, /help, Tab for aliases, a line naming you
// highlighted with one bell (none with --no-bell), a paste shown once, and a clean row for
// the shell after /quit.
TEST_F(ClientTest, WhatChatUsersExpect) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string address = at((*server)->port());
  auto ann = PtyClient::start({"--no-tls", "--room", "dev", "--alias", "ann", address}, clientEnv());
  ASSERT_TRUE(ann);
  ASSERT_TRUE((*ann)->waitForOutput("connected to " + address)) << (*ann)->output();
  auto bobby = WsClient::connect((*server)->port(), "/ws?room=dev&alias=bobby");
  ASSERT_TRUE(bobby);

  (*ann)->type("\r   \r");  // nothing to send
  (*ann)->type("/help\r");
  ASSERT_TRUE((*ann)->waitForOutput("/quit    leave")) << (*ann)->output();

  ASSERT_TRUE((*bobby)->sendText("hi all"));
  ASSERT_TRUE((*ann)->waitForOutput("bobby: hi all")) << (*ann)->output();
  EXPECT_EQ((*ann)->output().find('\a'), std::string::npos) << "a line not naming ann rings no bell";
  (*ann)->type("bo\t");
  ASSERT_TRUE((*ann)->waitForCursorRow("> bobby")) << ::testing::PrintToString((*ann)->screen().rows());
  (*ann)->type("welcome\r");
  WsEvent event = (*bobby)->read(10s);
  ASSERT_EQ(event.kind, WsEvent::Kind::message) << event.error;
  EXPECT_EQ(event.data, "ann: bobby welcome") << "the empty lines were not sent";

  ASSERT_TRUE((*bobby)->sendText("thanks ann"));
  ASSERT_TRUE((*ann)->waitForOutput("bobby: thanks ann")) << (*ann)->output();
  EXPECT_THAT((*ann)->output(), HasSubstr("\x1b[7mbobby: thanks ann\x1b[0m"));
  EXPECT_EQ(countOf((*ann)->output(), "\a"), 1u) << ::testing::PrintToString((*ann)->output());

  // A paste: the whole text at once, shown once after one prompt.
  (*ann)->type("pasted text\r");
  event = (*bobby)->read(10s);
  ASSERT_EQ(event.kind, WsEvent::Kind::message) << event.error;
  EXPECT_EQ(event.data, "ann: pasted text");
  std::string all;
  for (const std::string& row : (*ann)->screen().rows()) all += row + "\n";
  EXPECT_EQ(countOf(all, "pasted text"), 1u) << all;
  EXPECT_EQ(all.find("> >"), std::string::npos) << all;

  (*ann)->type("/quit\r");
  EXPECT_EQ((*ann)->waitForExit(), 0);
  Screen screen = (*ann)->screen();
  EXPECT_EQ(screen.cursorRow(), "") << "the shell's prompt gets a clean row";

  auto quiet = PtyClient::start({"--no-tls", "--room", "dev", "--alias", "cy", "--no-bell", "--no-timestamps", address},
                                clientEnv());
  ASSERT_TRUE(quiet);
  ASSERT_TRUE((*quiet)->waitForOutput("connected to " + address)) << (*quiet)->output();
  ASSERT_TRUE((*bobby)->sendText("cy: look"));
  ASSERT_TRUE((*quiet)->waitForOutput("bobby: cy: look")) << (*quiet)->output();
  EXPECT_EQ((*quiet)->output().find('\a'), std::string::npos);
  EXPECT_THAT((*quiet)->output(), HasSubstr("\x1b[J\x1b[7mbobby: cy: look")) << "no time before the line";
  (*quiet)->type("\x04");
  EXPECT_EQ((*quiet)->waitForExit(), 0);
}

}  // namespace
}  // namespace quorvel::test
