// Running as a service: the systemd unit as installed, and the readiness the binary reports.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/flag_set.h"
#include "support/server_process.h"
#include "support/unique_fd.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/quorvel-service-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Output and exit status of a shell command.
std::pair<int, std::string> runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// systemd checks the unit as it would load it: every key known, the binary executable. The
// installed unit names the installed binary; here it names the one under test instead.
// (The man page it points to is installed with it; it is not installed here.)
TEST(ServiceTest, TheUnitVerifies) {
  if (runCommand("command -v systemd-analyze").first != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  auto binary = serverBinary();
  ASSERT_TRUE(binary) << binary.error().message();
  std::string unit = readFile(QUORVEL_UNIT_FILE);
  ASSERT_FALSE(unit.empty()) << "no unit at " << QUORVEL_UNIT_FILE;
  const std::string execStart = "ExecStart=";
  auto at = unit.find("\n" + execStart);
  ASSERT_NE(at, std::string::npos);
  auto from = at + 1 + execStart.size();
  unit.replace(from, unit.find(' ', from) - from, *binary);

  TempDir dir;
  std::ofstream(dir.path / "quorvel-server.service") << unit;
  auto [status, out] = runCommand("cd " + dir.path.string() + " && systemd-analyze verify --man=no ./quorvel-server.service");
  EXPECT_EQ(status, 0) << out;
  // Unknown keys and similar faults are only warnings: any line naming the unit is one.
  EXPECT_EQ(out.find("quorvel-server.service"), std::string::npos) << out;
}

// systemd stops the unit with SIGTERM and kills it after TimeoutStopSec: the drain the unit
// asks for must end well before that.
TEST(ServiceTest, TheDrainEndsBeforeTheStopTimeout) {
  const std::string unit = readFile(QUORVEL_UNIT_FILE);
  auto valueAfter = [&](const std::string& key) {
    auto at = unit.find(key, unit.find("\nExecStart="));
    if (at == std::string::npos) return std::string();
    at += key.size();
    return unit.substr(at, unit.find_first_of(" \n", at) - at);
  };
  auto drain = flags::parseDuration(valueAfter("--drain-timeout "));
  auto stop = flags::parseDuration(valueAfter("\nTimeoutStopSec="));
  ASSERT_TRUE(drain) << "no --drain-timeout on ExecStart";
  ASSERT_TRUE(stop) << "no TimeoutStopSec";
  EXPECT_GT(drain->count(), 0);
  EXPECT_GE(*stop, *drain + std::chrono::seconds(5));
}

// `cmake --install` of this build, as the README has it, into a root of its own: both
// programs, stripped and still working, a man page for each made from its help text, and
// the unit naming the installed server.
TEST(ServiceTest, InstallsBothProgramsStrippedWithTheirManPagesAndTheUnit) {
  TempDir root;
  auto [status, out] = runCommand("DESTDIR=" + root.path.string() + " " QUORVEL_CMAKE " --install " QUORVEL_BUILD_DIR);
  ASSERT_EQ(status, 0) << out;
  auto installed = [&](const std::string& path) { return root.path / fs::path(path).relative_path(); };

  const struct {
    std::string program, title, page;
  } programs[] = {
      {"quorvel-server", "QUORVEL-SERVER 8", "/man8/quorvel-server.8"},
      {"quorvel", "QUORVEL 1", "/man1/quorvel.1"},
  };
  for (const auto& [program, title, page] : programs) {
    SCOPED_TRACE(program);
    const std::string binary = installed(QUORVEL_INSTALL_BINDIR "/" + program).string();
    ASSERT_TRUE(fs::exists(binary)) << out;
    auto [listed, sections] = runCommand("readelf -S --wide " + binary);
    ASSERT_EQ(listed, 0) << sections;
    EXPECT_EQ(sections.find(".symtab"), std::string::npos) << "not stripped:\n" << sections;
    EXPECT_EQ(sections.find(".debug_"), std::string::npos) << "not stripped:\n" << sections;
    auto [versionStatus, version] = runCommand(binary + " --version");
    EXPECT_EQ(versionStatus, 0) << version;

    const std::string man = readFile(installed(QUORVEL_INSTALL_MANDIR + page));
    EXPECT_EQ(man.rfind(".TH " + title + " ", 0), 0u) << man.substr(0, 200);
    auto [helpStatus, help] = runCommand(binary + " help");
    ASSERT_EQ(helpStatus, 0) << help;
    std::istringstream lines(help);
    // Every help line that troff would read as it is (no escapes needed) is in the page.
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.find('\\') != std::string::npos || line[0] == '.' || line[0] == '\'') continue;
      EXPECT_NE(man.find("\n" + line + "\n"), std::string::npos) << "missing from " << page << ": " << line;
    }
  }

  const std::string unit = readFile(installed(QUORVEL_INSTALL_UNITDIR "/quorvel-server.service"));
  EXPECT_NE(unit.find("\nExecStart=" QUORVEL_INSTALL_BINDIR "/quorvel-server "), std::string::npos) << unit;
}

// The socket systemd names in NOTIFY_SOCKET, for a server started while it is set.
class NotifySocket {
 public:
  NotifySocket() : path_((dir_.path / "notify").string()), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bound_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wait{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  bool bound() const { return bound_; }
  Result<std::unique_ptr<ServerProcess>> startServer(const std::vector<std::string>& args = {}) {
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    auto server = ServerProcess::start(args);
    ::unsetenv("NOTIFY_SOCKET");
    return server;
  }
  // The next message, or "" after 10 s.
  std::string next() {
    char message[256];
    ssize_t n = ::recv(fd_.get(), message, sizeof message, 0);
    return n > 0 ? std::string(message, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  TempDir dir_;
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

// Under Type=notify, systemd waits for READY=1 on the socket it names in NOTIFY_SOCKET.
TEST(ServiceTest, ReportsReadinessAfterTheBanner) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  auto server = notify.startServer();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_FALSE((*server)->banner().empty());
  EXPECT_EQ(notify.next(), "READY=1");
}

// A drain tells systemd that the service is stopping as soon as it starts.
TEST(ServiceTest, ReportsStoppingWhenTheDrainStarts) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  auto server = notify.startServer({"--drain-timeout", "10s"});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_EQ(notify.next(), "READY=1");
  ::kill((*server)->pid(), SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
}

}  // namespace
}  // namespace quorvel::test
