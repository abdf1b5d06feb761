/*
 * Checks that server addresses and command lines are parsed into the right values, or refused with
 * the right text. An address is tested alone first, since the command line then carries one among
 * its flags. Each parsed line is judged by exitStatus before anything else: -1 comes with filled
 * options, while 0 or 2 comes with text on one of the two output streams.
 */
#include "client/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::client {
namespace {

// The expected host has no brackets: "[::1]:7000" gives "::1" and 7000.
struct AddressCase {
  std::string text;
  std::string host;
  std::uint16_t port;
};

TEST(AddressTest, ParsesTheForms) {
  const std::vector<AddressCase> cases = {
      {"", "localhost", 7347},          {"example.com", "example.com", 7347}, {"example.com:9000", "example.com", 9000},
      {":9000", "localhost", 9000},     {"[::1]:7000", "::1", 7000},          {"[::1]", "::1", 7347},
      {"::1", "::1", 7347},             {"10.0.0.5:1", "10.0.0.5", 1},
  };
  // Host and port fall back separately: ":9000" keeps localhost, "example.com" gets 7347. Without
  // brackets, "::1" is a host as a whole, not a host with port 1.
  for (const AddressCase& c : cases) {
    Result<Address> got = parseAddress(c.text);
    // An assertion, because got is dereferenced next and holds no address after an error.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
  // A colon after the host demands a port from 1 to 65535, so 0 and 65536 fall just outside.
  // Brackets must be closed, hold a host and be followed by nothing or a port.
  for (std::string bad : {"host:", "host:0", "host:65536", "host:x", "[::1", "[::1]x", "[]:1"}) {
    EXPECT_FALSE(parseAddress(bad)) << bad;
  }
  // Brackets return around a host that has colons itself, which keeps the port distinguishable.
  EXPECT_EQ((Address{"::1", 7347}).text(), "[::1]:7347");
  EXPECT_EQ((Address{"example.com", 80}).text(), "example.com:80");
}

TEST(ClientOptionsTest, ParsesFlagsAroundTheAddress) {
  // A value may follow as the next argument or after "=", and the address may stand between flags.
  CommandLine line = parseCommandLine({"--room", "dev", "chat.example.com:9000", "--alias=ann", "--accept-new"});
  ASSERT_EQ(line.exitStatus, -1) << line.toStderr;
  EXPECT_EQ(line.options.room, "dev");
  EXPECT_EQ(line.options.alias, "ann");
  EXPECT_TRUE(line.options.acceptNew);
  EXPECT_FALSE(line.options.noTLS);
  EXPECT_EQ(line.options.server, (Address{"chat.example.com", 9000}));

  line = parseCommandLine({"--no-retry", "--no-timestamps", "--no-bell"});
  ASSERT_EQ(line.exitStatus, -1) << line.toStderr;
  EXPECT_TRUE(line.options.noRetry && line.options.noTimestamps && line.options.noBell);

  // No arguments at all is valid and leaves every default in place, so no flag may leak from the
  // earlier calls.
  line = parseCommandLine({});
  ASSERT_EQ(line.exitStatus, -1);
  EXPECT_FALSE(line.options.noRetry || line.options.noTimestamps || line.options.noBell);
  EXPECT_EQ(line.options.server, Address{});
  EXPECT_EQ(line.options.room, "");
}

// args needs at least one element, because the failure messages read args[0].
struct OutcomeCase {
  std::vector<std::string> args;
  int status;
  std::string stderrStart;  // "" = no text on standard error
  bool helpOnStdout;
};

TEST(ClientOptionsTest, HelpAndUsageErrors) {
  const std::vector<OutcomeCase> cases = {
      {{"--help"}, 0, "quorvel: the terminal client", false},
      {{"-h"}, 0, "quorvel: the terminal client", false},
      {{"help"}, 0, "", true},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nquorvel:", false},
      {{"--room"}, 2, "flag needs an argument: -room\n", false},
      {{"a", "b"}, 2, "unknown argument: b\n\nquorvel:", false},
      {{"host:99999"}, 2, "invalid address \"host:99999\": port out of range\n\n", false},
      {{"--no-tls=maybe"}, 2, "invalid boolean value \"maybe\" for -no-tls: parse error\n", false},
  };
  for (const OutcomeCase& c : cases) {
    CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.exitStatus, c.status) << c.args[0];
    if (c.stderrStart.empty()) {
      EXPECT_EQ(line.toStderr, "") << c.args[0];
    } else {
      // Only the start is compared, so the usage text after it can change freely. Output shorter
      // than expected fails the comparison.
      EXPECT_EQ(line.toStderr.substr(0, c.stderrStart.size()), c.stderrStart) << c.args[0];
    }
    // Comparing the two booleans also proves that the other rows keep the help off standard
    // output.
    EXPECT_EQ(line.toStdout.starts_with("quorvel: the terminal client"), c.helpOnStdout) << c.args[0];
  }
}

TEST(ClientOptionsTest, HelpListsEveryOption) {
  CommandLine line = parseCommandLine({"help"});
  for (const char* name : {"--room", "--alias", "--no-tls", "--accept-new", "--no-retry", "--no-timestamps", "--no-bell",
                           "--version"}) {
    EXPECT_NE(line.toStdout.find(std::string("  ") + name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quorvel::client
