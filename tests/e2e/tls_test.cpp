// The transport modes of the real binary: TLS 1.3 with the self-signed
// identity by default, the operator's certificate with --tls-cert/--tls-key,
// plain ws:// with --no-tls; seen by independent OpenSSL clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/metrics_text.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/tls_client.h"
#include "support/unique_fd.h"
#include "support/ws_frames.h"
#include "tlstrust/pki.h"

// Runs the real server binary as a child process and checks what each transport mode shows on the
// banner, in the log, on disk and on the wire. The fixture points the configuration variables into
// a temporary directory; its helpers then either start a server that stays up or run one that is
// expected to exit. The derived fixture adds a certificate chain and key files for the operator's
// mode. Environment and umask belong to the whole test process and reach the server when it is
// spawned, so they must be set before a start, and two tests can't share one process at the same
// time.
extern char** environ;

namespace quorvel::test {
namespace {

namespace pki = quorvel::tlstrust::testing;
using ::testing::HasSubstr;

constexpr std::string_view kDot = "\u00b7";
// Compared with everything read until the server closes, so a further header or any trailing byte
// would fail the test too.
constexpr std::string_view kHttpToHttpsReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr std::string_view kHttpToHttpsReason = "client sent an HTTP request to an HTTPS server";
constexpr std::string_view kConflict = "--no-tls can't be combined with --tls-cert/--tls-key";
constexpr std::string_view kUnpaired = "--tls-cert and --tls-key must be used together";
constexpr std::string_view kPlainMode = "no TLS (plain ws://)";

// Sets or unsets an environment variable for the scope, restoring it after.
class EnvVar {
 public:
  // The value is copied because a later setenv or unsetenv may invalidate the pointer getenv
  // returned. The name is kept only as a pointer and must outlive the object; the fixture passes
  // string literals.
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  // An unset variable and one set to nothing are different states: the first is restored by
  // unsetting, the second by setting it to the saved empty text.
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps after someone else had changed it.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A loopback port held by a listening socket of the test.
class BusyPort {
 public:
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // socket also listens, because a listening socket keeps the port taken even for a binder that
  // sets SO_REUSEADDR. If a step fails, the port stays 0, and the test that uses it asserts
  // against that.
  BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 4) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

bool exists(const std::string& path) {
  struct stat st {};
  // lstat doesn't follow links, so a dangling symbolic link counts as existing. Any failure, not
  // only a missing entry, reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask keeps the set-id and sticky bits as well as the permissions, so a directory of mode
  // 01700 doesn't pass for 0700. A path that can't be read gives 0, which equals none of the modes
  // the tests expect.
  return st.st_mode & 07777;
}

// The DER of the first certificate of a PEM text; empty when there is none.
std::string firstCertificateDer(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so the text must outlive it; both
  // end with this function.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  pki::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return cert ? pki::derOf(cert.get()) : std::string();
}

std::string addressOf(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string bannerFor(const std::string& address, std::string_view mode) {
  // Must stay in step with the pattern in selfSignedFingerprint, which spells out the same
  // beginning for the default mode.
  return "quorvel-server listening on " + address + " \u00b7 default room: local \u00b7 " + std::string(mode) + "\n";
}

// The fingerprint of a default-mode banner for address; nullopt when the
// banner has another form.
std::optional<std::string> selfSignedFingerprint(const std::string& banner, const std::string& address) {
  // Compiled once, on the first call. A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a
  // character, base64 without padding needs 43 characters, which is the count the pattern demands.
  // The address is captured and compared afterwards, so its dots need no escaping.
  static const std::regex form(
      "^quorvel-server listening on ([^ ]+) \u00b7 default room: local \u00b7 TLS \u00b7 self-signed \u00b7 "
      "fingerprint (SHA256:[A-Za-z0-9+/]{43})\n$");
  std::smatch m;
  if (!std::regex_match(banner, m, form) || m[1].str() != address) return std::nullopt;
  return m[2].str();
}

// A run that ended with one fatal log line carrying message.
void expectFatal(const RunOutcome& r, std::string_view message) {
  EXPECT_EQ(r.exitStatus, 1);
  // Nothing on standard output means that the run ended before any banner was printed.
  EXPECT_EQ(r.out, "");
  // Must come before the next check: for an empty text, find gives npos and size() - 1 wraps
  // around to the same value, so the comparison would pass.
  ASSERT_FALSE(r.err.empty());
  // The first newline is also the last character, so there is one line and it is complete. For
  // "a\nb\n" the first newline is at 1 but the last index is 3, and the check fails.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
  EXPECT_EQ(logMessage(r.err.substr(0, r.err.size() - 1)), std::string(message)) << r.err;
}

// Starts the binary with standard output and standard error on one pipe, so
// that what it wrote keeps its order, and returns everything up to and with
// the banner line (or up to its end). The process is killed afterwards.
Result<std::string> combinedOutputUntilBanner(const std::vector<std::string>& args) {
  auto binary = serverBinary();
  if (!binary) return binary.error();
  int fds[2];
  // With O_CLOEXEC the child loses both original descriptors at exec. The copies that dup2 makes
  // as 1 and 2 don't inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe failed");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Destroys the spawn actions on each way out, including the return after a failed spawn.
  std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> guard(
      &actions, [](posix_spawn_file_actions_t* a) { ::posix_spawn_file_actions_destroy(a); });
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<std::string> argvText{*binary};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers lead into the strings of argvText, so that vector must be complete before the
  // first is taken and must not change until the spawn: growing it could move the strings.
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, and it doesn't search PATH.
  // Passing environ hands the child the variables that the fixture has set.
  if (int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ); rc != 0) {
    return Error("posix_spawn failed");
  }
  // The child now has its own copies. If this end stayed open, the pipe would never report end of
  // file, and a child that exits early would be noticed only at the deadline.
  writeEnd.reset();

  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto banner = text.find("quorvel-server listening on ");
    // The newline is searched for from the banner's start, because warning lines before it have
    // newlines of their own. A banner that has arrived only in part keeps the loop reading.
    if (banner != std::string::npos && text.find('\n', banner) != std::string::npos) break;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{readEnd.get(), POLLIN, 0};
    // The remaining time is tested first, since a negative timeout would make poll wait without
    // limit. Time running out, a poll error and end of file all leave the loop in the same way:
    // the caller gets the text so far, and its comparison shows what is missing.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  // Until it is waited for, an exited child keeps its pid, so the kill above can't reach an
  // unrelated process even when the server had already ended. The wait then removes the zombie and
  // is repeated if a signal interrupts it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

// Every test gets a fresh configuration area: XDG_CONFIG_HOME and HOME point
// into a temporary directory where nothing exists yet.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server inherits this mask, and the tests compare exact file modes. Under a stricter mask
    // such as 077, a certificate created with 0644 would come out as 0600.
    savedUmask_ = ::umask(022);
    xdg_.set(configHome());
    home_.set(dir_ / "home");
  }
  // Only the mask needs restoring here; the two variables are restored by their own destructors
  // when the fixture is destroyed.
  void TearDown() override { ::umask(savedUmask_); }

  std::string configHome() const { return dir_ / "config"; }
  std::string identityDir() const { return configHome() + "/quorvel"; }
  // Looks at both places an identity could go, so a run that wrongly falls back from one to the
  // other is noticed too.
  bool anyConfigDir() const { return exists(configHome()) || exists(dir_ / "home"); }

  // Starts the server on a free loopback port with args after "--addr".
  std::unique_ptr<ServerProcess> start(const std::vector<std::string>& args = {}) {
    // The arguments are built in a callback because the address has to contain the port, which is
    // known only when startOnPort calls it.
    auto server = ServerProcess::startOnPort([&](std::uint16_t port) {
      std::vector<std::string> all{"--addr", addressOf(port)};
      all.insert(all.end(), args.begin(), args.end());
      return all;
    });
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded here and null is returned; callers must assert on the pointer before using it.
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return nullptr;
    // Holds the port of the latest server started through this helper; a second start in the same
    // test overwrites it.
    port_ = (*server)->port();
    return std::move(*server);
  }

  RunOutcome runToEnd(const std::vector<std::string>& args) {
    auto outcome = runServerToCompletion(args);
    EXPECT_TRUE(outcome) << outcome.error().message();
    // After a failed run the caller gets a default outcome, so its own checks may add failures to
    // the one already reported.
    return outcome ? *outcome : RunOutcome{};
  }

  // Declared before the variables, so it is destroyed after them: the environment stops pointing
  // into the directory before the directory's owner goes.
  pki::TempDir dir_;
  EnvVar xdg_{"XDG_CONFIG_HOME"};
  EnvVar home_{"HOME"};
  mode_t savedUmask_ = 0;
  std::uint16_t port_ = 0;
};

TEST_F(TlsTest, DefaultModeServesTls13WithTheBannersFingerprintAndNoAlpn) {
  auto server = start();
  ASSERT_TRUE(server);
  auto fingerprint = selfSignedFingerprint(server->banner(), addressOf(port_));
  ASSERT_TRUE(fingerprint) << server->banner();
  std::string banner = server->banner();
  std::size_t dots = 0;
  // The dot is two bytes in UTF-8. Moving on by one byte lands in the middle of the dot just
  // found, where no new match can begin, so each is counted once.
  for (auto at = banner.find(kDot); at != std::string::npos; at = banner.find(kDot, at + 1)) ++dots;
  EXPECT_EQ(dots, 4u);
  // The self-signed default is a normal mode and prints no warning.
  EXPECT_EQ(server->stderrLineCount(), 0u);

  auto client = TlsClient::open(port_, {.alpn = {"h2", "http/1.1"}});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->version(), "TLSv1.3");
  EXPECT_EQ((*client)->alpn(), "");
  std::vector<std::string> chain = (*client)->peerChain();
  ASSERT_EQ(chain.size(), 1u);
  // The banner's fingerprint is tied to the key in the certificate on the wire, and the next check
  // ties that certificate to the file on disk, so all three must agree.
  EXPECT_EQ(spkiFingerprint(chain[0]), *fingerprint);
  EXPECT_EQ(chain[0], firstCertificateDer(pki::readFile(identityDir() + "/server.crt")));

  // Offering h2 changes nothing: HTTP/1.1 runs inside TLS.
  RawClient& http = (*client)->stream();
  ASSERT_TRUE(http.send("GET /elsewhere HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto response = http.readResponse();
  ASSERT_TRUE(response) << response.error().message();
  // The 13 characters are the version (8), a space, the status (3) and the space before the reason
  // phrase, whose wording is left open.
  EXPECT_EQ(response->head.substr(0, 13), "HTTP/1.1 404 ");
  EXPECT_EQ(response->body, "404 page not found\n");
  EXPECT_TRUE(server->running()) << server->howEnded();
}

// The identity lands in $XDG_CONFIG_HOME/quorvel when that is absolute, else
// in $HOME/.config/quorvel; missing directories are made owner-only.
TEST_F(TlsTest, IdentityFilesAndTheirPlace) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::string identityDir;
    // The topmost directory the server has to create. For the two HOME cases that is the home
    // directory itself, which doesn't exist beforehand.
    std::string outermostCreated;
  };
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME", configHome(), identityDir(), configHome()},
      {"XDG_CONFIG_HOME unset", std::nullopt, dir_ / "home/.config/quorvel", dir_ / "home"},
      {"relative XDG_CONFIG_HOME", "relative/config", dir_ / "home/.config/quorvel", dir_ / "home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's directory, and the last two expect the same place. Without
    // this, the third would find the second's identity and prove nothing about creating one.
    std::filesystem::remove_all(configHome());
    std::filesystem::remove_all(dir_ / "home");
    if (c.xdg) {
      xdg_.set(*c.xdg);
    } else {
      xdg_.unset();
    }
    auto server = start();
    ASSERT_TRUE(server);
    auto fingerprint = selfSignedFingerprint(server->banner(), addressOf(port_));
    ASSERT_TRUE(fingerprint) << server->banner();
    EXPECT_EQ(modeOf(c.outermostCreated), 0700u);
    EXPECT_EQ(modeOf(c.identityDir), 0700u);
    EXPECT_EQ(modeOf(c.identityDir + "/server.key"), 0600u);
    EXPECT_EQ(modeOf(c.identityDir + "/server.crt"), 0644u);
    EXPECT_EQ(spkiFingerprint(firstCertificateDer(pki::readFile(c.identityDir + "/server.crt"))), *fingerprint);
    // A relative value taken literally would leave its directory under the working directory.
    EXPECT_FALSE(exists("relative"));
  }
}

TEST_F(TlsTest, SecondStartReusesTheIdentityAndAMissingKeyIsFatal) {
  std::string first;
  {
    // The inner scope destroys the first server before its files are recorded and the second one
    // starts.
    auto server = start();
    ASSERT_TRUE(server);
    auto fingerprint = selfSignedFingerprint(server->banner(), addressOf(port_));
    ASSERT_TRUE(fingerprint) << server->banner();
    first = *fingerprint;
  }
  const std::string crt = identityDir() + "/server.crt";
  const std::string key = identityDir() + "/server.key";
  const std::string crtBefore = pki::readFile(crt), keyBefore = pki::readFile(key);
  // Equal contents alone would not reveal a file that was rewritten with the same bytes; the
  // modification time does.
  const struct timespec crtTime = pki::mtimeOf(crt), keyTime = pki::mtimeOf(key);

  auto server = start();
  ASSERT_TRUE(server);
  // The result is an optional compared with a plain string, so a banner of another form gives
  // nullopt and fails here as well.
  EXPECT_EQ(selfSignedFingerprint(server->banner(), addressOf(port_)), first) << server->banner();
  auto client = TlsClient::open(port_);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ((*client)->peerChain().size(), 1u);
  EXPECT_EQ(spkiFingerprint((*client)->peerChain()[0]), first);
  EXPECT_EQ(pki::readFile(crt), crtBefore);
  EXPECT_EQ(pki::readFile(key), keyBefore);
  EXPECT_EQ(pki::mtimeOf(crt).tv_sec, crtTime.tv_sec);
  EXPECT_EQ(pki::mtimeOf(crt).tv_nsec, crtTime.tv_nsec);
  EXPECT_EQ(pki::mtimeOf(key).tv_nsec, keyTime.tv_nsec);
  server.reset();

  // The certificate without its key is no identity: nothing is regenerated.
  ASSERT_EQ(::unlink(key.c_str()), 0);
  // The port has to be free: otherwise a listening error could take the place of the message under
  // test.
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port);
  expectFatal(runToEnd({"--addr", addressOf(*port)}), "open " + key + ": no such file or directory");
  EXPECT_FALSE(exists(key));
  EXPECT_EQ(pki::readFile(crt), crtBefore);
}

TEST_F(TlsTest, IdentityDirectoryFailuresAreFatal) {
  pki::writeFile(dir_ / "a-file", "not a directory\n");
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string message;
  };
  // In the last case HOME is usable, yet the run must still fail and leave it uncreated: a broken
  // XDG_CONFIG_HOME is not a reason to fall back.
  const std::vector<Case> cases = {
      {"HOME and XDG_CONFIG_HOME unset", std::nullopt, std::nullopt, "$HOME is not defined"},
      {"HOME empty", "", std::nullopt, "$HOME is not defined"},
      {"HOME unset, XDG_CONFIG_HOME relative", std::nullopt, "relative/config", "$HOME is not defined"},
      {"a file in place of XDG_CONFIG_HOME", dir_ / "home", dir_ / "a-file",
       "mkdir " + (dir_ / "a-file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      home_.set(*c.home);
    } else {
      home_.unset();
    }
    if (c.xdg) {
      xdg_.set(*c.xdg);
    } else {
      xdg_.unset();
    }
    auto port = freeLoopbackPort();
    ASSERT_TRUE(port);
    expectFatal(runToEnd({"--addr", addressOf(*port)}), c.message);
    EXPECT_FALSE(anyConfigDir());
    EXPECT_FALSE(exists("relative"));
  }
}

TEST_F(TlsTest, FailedHandshakeIsLoggedOnceAndServingGoesOn) {
  auto server = start();
  ASSERT_TRUE(server);
  // A connection that sends nothing is simply held: there is no time limit.
  auto idle = RawClient::connect(port_);
  ASSERT_TRUE(idle) << idle.error().message();

  // The server speaks TLS 1.3, so a client limited to 1.2 has no version in common with it.
  // Connecting and shaking hands are separate steps here, because the connection must succeed and
  // only the handshake fail.
  auto old = TlsClient::connect(port_, {.maxVersion = TLS1_2_VERSION});
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_FALSE((*old)->handshake());
  // The client's own port ties the log line to this connection and not to the idle one.
  const std::string prefix = "http: TLS handshake error from 127.0.0.1:" + std::to_string((*old)->localPort()) + ": ";
  auto line = server->waitForStderrLine(
      [&](std::string_view l) {
        auto message = logMessage(l);
        return message && message->rfind(prefix, 0) == 0;
      },
      milliseconds(5000));
  ASSERT_TRUE(line) << ::testing::PrintToString(server->stderrLines());
  EXPECT_GT(logMessage(*line)->size(), prefix.size()) << "a reason follows: " << *line;

  auto modern = TlsClient::open(port_);
  ASSERT_TRUE(modern) << modern.error().message();
  ASSERT_TRUE((*modern)->stream().send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto response = (*modern)->stream().readResponse();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 404);
  // The last argument skips the line already seen, and the predicate accepts anything, so any
  // second line within 300 ms fails the test.
  EXPECT_FALSE(server->waitForStderrLine([](std::string_view) { return true; }, milliseconds(300), 1))
      << "only one log line: " << ::testing::PrintToString(server->stderrLines());
  EXPECT_TRUE(idle->quietFor(milliseconds(50)));
  EXPECT_TRUE(server->running()) << server->howEnded();
}

// A plain HTTP request to the TLS port gets a plain 400; other bytes that
// aren't TLS get nothing. Each attempt is logged with the client's port.
TEST_F(TlsTest, PlainBytesOnTheTlsPort) {
  auto server = start();
  ASSERT_TRUE(server);
  struct Case {
    std::string request;
    bool http;  // one of the five starts of a plain HTTP request
  };
  // The last two cases mark the limits of the recognition: DELETE is not among the methods it
  // knows, and a lower-case "get" doesn't match because case counts.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"POST /ws HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", true},
      {"PUT /x HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"GET /ws?room=dev HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       true},
      {"DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"get / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    // Taken before connecting, so that the wait below looks only at lines logged from this case
    // on.
    std::size_t logged = server->stderrLineCount();
    auto client = RawClient::connect(port_);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client->send(c.request));
    auto reply = client->readUntilClosed();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, c.http ? kHttpToHttpsReply : "");

    const std::string prefix = "http: TLS handshake error from 127.0.0.1:" + std::to_string(client->localPort()) + ": ";
    auto line = server->waitForStderrLine(
        [&](std::string_view l) {
          auto message = logMessage(l);
          return message && message->rfind(prefix, 0) == 0;
        },
        milliseconds(5000), logged);
    ASSERT_TRUE(line) << ::testing::PrintToString(server->stderrLines());
    std::string reason = logMessage(*line)->substr(prefix.size());
    if (c.http) {
      EXPECT_EQ(reason, kHttpToHttpsReason);
    } else {
      EXPECT_NE(reason, kHttpToHttpsReason);
      EXPECT_FALSE(reason.empty());
    }
  }
  // Each of the eight cases leaves exactly one line, so eight in total; a connection logged twice
  // would show here even though the waits above were satisfied.
  EXPECT_EQ(server->stderrLineCount(), cases.size()) << ::testing::PrintToString(server->stderrLines());
  EXPECT_TRUE(server->running()) << server->howEnded();
}

// The admin listener counts TLS connections apart from plain ones, and failed handshakes.
TEST_F(TlsTest, AdminMetricsCountTlsConnectionsAndFailedHandshakes) {
  auto adminPort = freeLoopbackPort();
  ASSERT_TRUE(adminPort);
  auto server = start({"--admin-addr", "127.0.0.1:" + std::to_string(*adminPort)});
  ASSERT_TRUE(server);
  auto member = TlsClient::open(port_);
  ASSERT_TRUE(member);
  ASSERT_TRUE((*member)->stream().upgrade("/ws?room=dev&alias=ann"));
  // Bytes that are not TLS, sent to the TLS port, are the failed handshake to be counted. The
  // server closes this connection, so only the member's should stay open.
  auto plainBytes = RawClient::connect(port_);
  ASSERT_TRUE(plainBytes);
  ASSERT_TRUE(plainBytes->send("DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(plainBytes->readUntilClosed());

  std::map<std::string, std::string> got;
  // At most 100 tries, 50 ms apart, or about 5 seconds. Running out is not an error in itself: the
  // checks after the loop then report the last values read.
  for (int attempt = 0; attempt < 100; ++attempt) {  // the failed one is counted as it closes
    auto admin = RawClient::connect(*adminPort);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto reply = admin->readResponse();
    ASSERT_TRUE(reply) << reply.error().message();
    got = exposedSamples(reply->body);
    if (got["quorvel_open_connections{transport=\"tls\"}"] == "1") break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(got["quorvel_open_connections{transport=\"tls\"}"], "1");
  // The scrapes themselves arrive over plain connections, so this also shows that those to the
  // admin listener are left out of the count.
  EXPECT_EQ(got["quorvel_open_connections{transport=\"plain\"}"], "0");
  EXPECT_EQ(got["quorvel_tls_handshake_failures_total"], "1");
  EXPECT_EQ(got["quorvel_members"], "1");
}

TEST_F(TlsTest, WebSocketRelayInsideTls) {
  auto server = start();
  ASSERT_TRUE(server);
  auto ann = TlsClient::open(port_);
  auto bob = TlsClient::open(port_);
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE((*ann)->stream().upgrade("/ws?room=dev&alias=ann"));
  ASSERT_TRUE((*bob)->stream().upgrade("/ws?room=dev&alias=bob"));

  ASSERT_TRUE((*ann)->stream().send(clientFrame(kText, "hi")));
  auto frame = (*bob)->stream().readFrame();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->opcode, kText);
  EXPECT_FALSE(frame->masked);
  EXPECT_EQ(frame->payload, "ann: hi");
  // Checked after bob has received the message, so the relay has already taken place when the
  // silence is measured.
  EXPECT_TRUE((*ann)->stream().quietFor(milliseconds(300))) << "nothing comes back to the sender";
  EXPECT_EQ(server->stderrLineCount(), 0u);
}

// The three inputs --no-tls, --tls-cert and --tls-key, with the order of the
// conflict test, listening and the pairing test seen through a busy port.
TEST_F(TlsTest, ModesByTheCertificateOptions) {
  enum class Outcome { plain, fatal, listenError };
  struct Case {
    std::vector<std::string> args;
    // Shows the order of the checks. On a busy port the conflict is still reported, so it is found
    // before listening; a lone --tls-key gives the listening error there and the pairing message
    // on a free port, so pairing is checked afterwards.
    bool busyPort;
    Outcome outcome;
    std::string_view message;
  };
  // "--no-tls" with "--tls-cert=" runs as plain: an option given without a value counts as not
  // given. For the same reason "--tls-cert x" with "--tls-key=" is unpaired.
  const std::vector<Case> cases = {
      {{"--no-tls"}, false, Outcome::plain, {}},
      {{"--no-tls", "--tls-cert="}, false, Outcome::plain, {}},
      {{"--no-tls", "--tls-cert", "", "--tls-key="}, false, Outcome::plain, {}},
      {{"--no-tls", "--tls-key", "x"}, true, Outcome::fatal, kConflict},
      {{"--tls-cert", "x", "--no-tls"}, true, Outcome::fatal, kConflict},
      {{"--no-tls", "--tls-cert=x", "--tls-key=y"}, false, Outcome::fatal, kConflict},
      {{"--tls-key", "x"}, false, Outcome::fatal, kUnpaired},
      {{"--tls-cert", "x", "--tls-key="}, false, Outcome::fatal, kUnpaired},
      {{"--tls-key", "x"}, true, Outcome::listenError, {}},
      {{}, true, Outcome::listenError, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.busyPort ? " on a busy port" : ""));
    BusyPort busy;
    auto port = c.busyPort ? std::optional<std::uint16_t>(busy.port()) : std::optional(*freeLoopbackPort());
    // Port 0 would mean that the busy socket could not be set up, and the server would then be
    // free to listen on any port.
    ASSERT_TRUE(port && *port != 0);
    std::vector<std::string> args{"--addr", addressOf(*port)};
    args.insert(args.end(), c.args.begin(), c.args.end());

    if (c.outcome == Outcome::plain) {
      auto server = ServerProcess::startWithArgs(args);
      ASSERT_TRUE(server) << server.error().message();
      EXPECT_EQ((*server)->banner(), bannerFor(addressOf(*port), kPlainMode));
      auto client = RawClient::connect(*port);
      ASSERT_TRUE(client) << client.error().message();
      ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      auto response = client->readResponse();
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 404);
    } else {
      RunOutcome r = runToEnd(args);
      if (c.outcome == Outcome::fatal) {
        expectFatal(r, c.message);
      } else {
        // expectFatal compares the whole message; here only the address and the cause are fixed,
        // so the same form is checked by hand.
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
        EXPECT_THAT(r.err, HasSubstr(addressOf(*port)));
        EXPECT_THAT(r.err, HasSubstr("address already in use"));
      }
    }
    // Holds for the default mode on a busy port as well: listening fails before a self-signed
    // identity is written.
    EXPECT_FALSE(anyConfigDir()) << "no configuration directory";
    EXPECT_FALSE(exists("x") || exists("y"));
  }
}

// A certificate authority, an intermediate and a leaf made for the test; the
// authority is in no trust store.
class OperatorTest : public TlsTest {
 protected:
  void SetUp() override {
    // Sets the umask and the variables first, so they already apply to the files written below.
    TlsTest::SetUp();
    rootKey_ = pki::ecKey();
    intermediateKey_ = pki::ecKey();
    leafKey_ = pki::ecKey();
    // Given no issuer, unlike the two certificates below, which are each passed the certificate
    // and key of the one above them.
    root_ = pki::makeCert({.cn = "Quorvel Test Root CA", .notAfter = pki::utc(2036, 1, 1), .ca = true}, rootKey_.get());
    intermediate_ = pki::makeCert(
        {.cn = "Quorvel Test Intermediate CA", .notAfter = pki::utc(2035, 1, 1), .ca = true, .extKeyUsage = nullptr},
        intermediateKey_.get(), root_.get(), rootKey_.get());
    // Both names, the issuer and the end date reappear in description(), so they must be changed
    // together. The end is at noon UTC, which is still 17 May in zones several hours to either
    // side.
    leaf_ = pki::makeCert({.cn = "chat.example.test",
                           .dnsNames = {"chat.example.test", "relay.example.test"},
                           .notAfter = pki::utc(2031, 5, 17, 12)},
                          leafKey_.get(), intermediate_.get(), intermediateKey_.get());
    // The leaf comes first and its issuer after it, the order in which a server presents a chain.
    // The root is left out.
    pki::writeFile(chainFile(), pki::pemOf(leaf_.get()) + pki::pemOf(intermediate_.get()));
    pki::writeFile(leafFile(), pki::pemOf(leaf_.get()));
    pki::writeFile(keyFile(), pki::pkcs8PemOf(leafKey_.get()));
  }

  std::string chainFile() const { return dir_ / "fullchain.pem"; }
  std::string leafFile() const { return dir_ / "cert.pem"; }
  std::string keyFile() const { return dir_ / "privkey.pem"; }

  static std::string description() {
    // The issuer named is the leaf's direct signer, not the root, so this text is the same whether
    // or not the file includes the intermediate.
    return "TLS \u00b7 certificate for chat.example.test, relay.example.test, issued by Quorvel Test "
           "Intermediate CA, valid until 2031-05-17";
  }

  pki::Key rootKey_, intermediateKey_, leafKey_;
  pki::Cert root_, intermediate_, leaf_;
};

TEST_F(OperatorTest, ServesTheFilesChainInOrderWithItsDescription) {
  auto server = start({"--tls-cert", chainFile(), "--tls-key", keyFile()});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->banner(), bannerFor(addressOf(port_), description()));
  auto client = TlsClient::open(port_, {.alpn = {"h2"}});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->version(), "TLSv1.3");
  EXPECT_EQ((*client)->alpn(), "");
  // Compares the raw DER in order, so a missing, added or swapped certificate fails, not just a
  // wrong leaf.
  EXPECT_EQ((*client)->peerChain(),
            (std::vector<std::string>{pki::derOf(leaf_.get()), pki::derOf(intermediate_.get())}));
  ASSERT_TRUE((*client)->stream().upgrade("/ws?alias=ann"));
  EXPECT_FALSE(anyConfigDir()) << "the self-signed identity isn't touched";
}

// The verification warning goes to standard error before the banner goes out.
TEST_F(OperatorTest, WarningPrecedesTheBanner) {
  const std::string head =
      "warning: the certificate doesn't verify against this machine's trusted authorities "
      "(x509: certificate signed by unknown authority).\n";
  const std::string hint =
      "  The file has no intermediate certificate: with Let's Encrypt, use fullchain.pem, not cert.pem.\n";
  const std::string tail =
      "  Clients that can't verify it fall back to first-use trust and will refuse the server after its next "
      "renewal.\n"
      "  A private company CA is fine if every client machine has it installed.\n";
  struct Case {
    const char* name;
    std::string certFile;
    std::string warning;
  };
  // The two files differ only in the intermediate, and the hint appears only for the one without
  // it. The authority is unknown in both, so the rest of the warning is the same.
  const std::vector<Case> cases = {
      {"leaf and intermediate", chainFile(), head + tail},
      {"leaf alone", leafFile(), head + hint + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = freeLoopbackPort();
    ASSERT_TRUE(port);
    auto output =
        combinedOutputUntilBanner({"--addr", addressOf(*port), "--tls-cert", c.certFile, "--tls-key", keyFile()});
    ASSERT_TRUE(output) << output.error().message();
    // Equality over the shared pipe proves the order as well as the text: a banner written first
    // would end the reading before the warning or stand ahead of it.
    EXPECT_EQ(*output, c.warning + bannerFor(addressOf(*port), description()));
  }
}

TEST_F(OperatorTest, PairThatDoesNotLoadIsFatal) {
  const std::string otherKey = dir_ / "other.pem";
  // A newly made key of the same kind as the leaf's: it loads by itself, and only the comparison
  // with the certificate can reject it.
  pki::writeFile(otherKey, pki::pkcs8PemOf(pki::ecKey().get()));
  const std::string missing = dir_ / "missing.pem";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    // Only the part after the common prefix, which the loop adds; the whole message must match.
    std::string cause;
  };
  // The files' status is taken before they are read, certificate first.
  const std::vector<Case> cases = {
      {"missing key file", chainFile(), missing, "stat " + missing + ": no such file or directory"},
      {"missing certificate file", missing, keyFile(), "stat " + missing + ": no such file or directory"},
      {"both missing", missing, dir_ / "gone.pem", "stat " + missing + ": no such file or directory"},
      {"key of another certificate", chainFile(), otherKey, "tls: private key does not match public key"},
      {"files switched", keyFile(), chainFile(),
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = freeLoopbackPort();
    ASSERT_TRUE(port);
    expectFatal(runToEnd({"--addr", addressOf(*port), "--tls-cert", c.cert, "--tls-key", c.key}),
                "loading --tls-cert/--tls-key: " + c.cause);
    // A pair that fails to load must not make the server fall back to a self-signed identity.
    EXPECT_FALSE(anyConfigDir());
  }
}

}  // namespace
}  // namespace quorvel::test
