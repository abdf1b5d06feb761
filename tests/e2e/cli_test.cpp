// The command line of the real binary: help, version, parse errors, listening
// failures and the banner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/help_text.h"
#include "support/log_lines.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/unique_fd.h"

namespace quorvel::test {
namespace {

using ::testing::HasSubstr;


// Checks text against the help text: the fixed part byte for byte, and the two
// example lines with a full-chain file and a key file in one directory under /etc.
void expectHelpText(const std::string& text) {
  ASSERT_GE(text.size(), kHelpHead.size());
  EXPECT_EQ(text.substr(0, kHelpHead.size()), kHelpHead);
  static const std::regex tail(
      "  quorvel-server --tls-cert (/etc/[^ \n]+/)fullchain\\.pem \\\\\n"
      " {17}--tls-key  (/etc/[^ \n]+/)privkey\\.pem\n");
  std::smatch m;
  std::string rest = text.substr(kHelpHead.size());
  ASSERT_TRUE(std::regex_match(rest, m, tail)) << "example lines: \"" << rest << "\"";
  EXPECT_EQ(m[1].str(), m[2].str());
}

RunOutcome run(const std::vector<std::string>& args) {
  auto outcome = runServerToCompletion(args);
  EXPECT_TRUE(outcome) << outcome.error().message();
  return outcome ? *outcome : RunOutcome{};
}

TEST(CommandLine, HelpArgumentPrintsHelpOnStdout) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help"}, {"--no-tls", "help", "whatever"}, {"--", "help"}, {"--version", "help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunOutcome r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    expectHelpText(r.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, HelpFlagsPrintHelpOnStderr) {
  for (const std::string flag : {"-h", "--h", "-help", "--help", "--help=x"}) {
    SCOPED_TRACE(flag);
    RunOutcome r = run({flag});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    expectHelpText(r.err);
  }
}

TEST(CommandLine, ErrorsPrintMessageAndHelpOnStderrWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // everything before the help text
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"---addr", ":1"}, "bad flag syntax: ---addr\n"},
      {{"--addr"}, "flag needs an argument: -addr\n"},
      {{"--max-per-ip", "ten"}, "invalid value \"ten\" for flag -max-per-ip: parse error\n"},
      {{"--no-tls=yes"}, "invalid boolean value \"yes\" for -no-tls: parse error\n"},
      {{"--no-tls", "false"}, "unknown argument: false\n\n"},
      {{"--version", "stray"}, "unknown argument: stray\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunOutcome r = run(c.args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_GE(r.err.size(), c.message.size());
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
    expectHelpText(r.err.substr(c.message.size()));
  }
}

TEST(CommandLine, VersionPrintsVersionLineAndNothingElse) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--addr", "no port here"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunOutcome r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "quorvel-server v0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, PortInUseIsOneFatalLogLineAndNoBanner) {
  // Hold the port with a listening socket of our own.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  RunOutcome r = run({"--no-tls", "--addr", address});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
  EXPECT_TRUE(logMessage(r.err.substr(0, r.err.size() - 1))) << r.err;
}

TEST(CommandLine, UnusableAddressIsFatal) {
  // The value after --addr is taken whatever it looks like, so this listens on "--no-tls".
  RunOutcome r = run({"--addr", "--no-tls"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_TRUE(logMessage(r.err.substr(0, r.err.size() - 1))) << r.err;
}

TEST(CommandLine, BannerShowsTheAddressAsTyped) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  std::string expected = "quorvel-server listening on 127.0.0.1:" + std::to_string((*server)->port()) +
                         " \u00b7 default room: local \u00b7 no TLS (plain ws://)\n";
  EXPECT_EQ((*server)->banner(), expected);
  EXPECT_NE(expected.find("\xc2\xb7"), std::string::npos);
  EXPECT_EQ((*server)->stderrLineCount(), 0u);
}

// With a port the system chooses, the banner still shows the value as typed,
// and the server serves on the port it got.
TEST(CommandLine, ChosenPortKeepsTheTypedAddressInTheBanner) {
  for (const std::string address : {":0", "", "127.0.0.1:0", "localhost:0"}) {
    SCOPED_TRACE("--addr \"" + address + "\"");
    auto server = ServerProcess::startWithArgs({"--no-tls", "--addr", address});
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ((*server)->banner(),
              "quorvel-server listening on " + address + " \u00b7 default room: local \u00b7 no TLS (plain ws://)\n");
    std::vector<std::uint16_t> ports = (*server)->listeningPorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0], 0);
    auto client = RawClient::connect(ports[0]);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = client->readResponse();
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 404);
  }
}

TEST(CommandLine, LastAddressWins) {
  auto first = freeLoopbackPort();
  auto second = freeLoopbackPort();
  ASSERT_TRUE(first && second);
  std::string a = "127.0.0.1:" + std::to_string(*first);
  std::string b = "127.0.0.1:" + std::to_string(*second);
  auto server = ServerProcess::startWithArgs({"--addr", a, "--no-tls", "--addr", b});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_THAT((*server)->banner(), HasSubstr("listening on " + b + " \u00b7"));
  EXPECT_EQ((*server)->listeningPorts(), std::vector<std::uint16_t>{*second});
}

}  // namespace
}  // namespace quorvel::test
