/*
 * Checks the command line parser by what it answers. A table of cases, built by small helpers,
 * goes through one parameterised test that runs parseCommandLine and compares the exit status, the
 * text for both output streams and, where a case gives them, the options. Expected help is written
 * as a short mark and expanded just before comparing. Below the table, separate tests drive
 * FlagSet and checkArgs directly, and one reads back the Redis options.
 */
#include "shell/options.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/usage.h"

namespace quorvel::shell {
namespace {

// Turns the options into one line of text, so a single EXPECT_EQ compares them and a mismatch
// shows both sides. The table cannot notice an option missing from this line; the Redis ones are
// checked in a test of their own.
std::string describe(const Options& o) {
  std::ostringstream s;
  s << "addr=[" << o.addr << "] noPipes=" << o.noPipes << " maxPerIP=" << o.maxPerIP << " noTLS=" << o.noTLS
    << " tlsCert=[" << o.tlsCert << "] tlsKey=[" << o.tlsKey << "] version=" << o.version
    << " drainTimeout=" << o.drainTimeout.count() << "ns trustedProxies=";
  // Each range gets its own brackets, so order and splitting count: two ranges give [a][b], an
  // empty list gives nothing.
  for (const std::string& range : o.trustedProxies) s << "[" << range << "]";
  return s.str();
}

// Starts from the defaults, so a case names only what its arguments change. The plain function
// pointer takes only lambdas without captures.
Options with(void (*change)(Options&)) {
  Options o;
  change(o);
  return o;
}

// What is expected on standard error; kHelpMark stands for the whole help text.
const std::string kHelpMark = "<help>";

// One command line and the answer due. Status -1 marks a command line accepted for running, 0 a
// help request and 2 a refusal.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;  // standard output, with kHelpMark for the help text
  std::string err;  // standard error, likewise
  // Left empty, the options are not compared; a refused command line may already have set some of
  // them before it failed.
  std::optional<Options> options = std::nullopt;
};

// Replaces the first mark with the whole help text and returns text without a mark unchanged.
std::string expand(const std::string& text) {
  std::string out = text;
  if (const auto at = out.find(kHelpMark); at != std::string::npos) out.replace(at, kHelpMark.size(), usage());
  return out;
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. Brackets make empty arguments visible: --addr with an empty value prints as { [--addr]
// [] }.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "{";
  for (const std::string& a : c.args) *os << " [" << a << "]";
  *os << " }";
}

class ParseCommandLineTest : public testing::TestWithParam<Case> {};

TEST_P(ParseCommandLineTest, Answers) {
  const Case& c = GetParam();
  const CommandLine got = parseCommandLine(c.args);
  EXPECT_EQ(got.exitStatus, c.status);
  EXPECT_EQ(got.toStdout, expand(c.out));
  EXPECT_EQ(got.toStderr, expand(c.err));
  if (c.options) {
    EXPECT_EQ(describe(got.options), describe(*c.options));
  }
}

// A parse failure has one line feed between message and help, where a stray argument gets a blank
// line between them.
Case fails(std::vector<std::string> args, const std::string& message) {
  return Case{std::move(args), 2, "", message + "\n" + kHelpMark};
}
Case stray(std::vector<std::string> args, const std::string& first) {
  return Case{std::move(args), 2, "", "unknown argument: " + first + "\n\n" + kHelpMark};
}
Case helpOnStderr(std::vector<std::string> args) { return Case{std::move(args), 0, "", kHelpMark}; }
Case helpOnStdout(std::vector<std::string> args) { return Case{std::move(args), 0, kHelpMark, ""}; }
// Neither stream may receive text, and the options are compared in every such case, so an
// unexpected change to another option in describe() fails too.
Case runs(std::vector<std::string> args, Options options) { return Case{std::move(args), -1, "", "", options}; }

// Parsing goes left to right, so the first help request or error decides: -h before --bogus gives
// help, --bogus before -h fails. A repeated option keeps its last value, except --trusted-proxy,
// which collects. Whole numbers follow their prefix: 0x10 is 16, 010 is octal 8, -0x_1f is -(16 +
// 15) = -31, and 08 fails because 8 is no octal digit. 9223372036854775808 is one above the
// largest signed 64-bit value and out of range, yet with a minus sign it is the smallest one and
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseCommandLineTest,
    testing::Values(
        runs({}, Options{}),
        runs({"--addr", ":9000"}, with([](Options& o) { o.addr = ":9000"; })),
        runs({"-addr", ":9000"}, with([](Options& o) { o.addr = ":9000"; })),
        runs({"--addr=:9000"}, with([](Options& o) { o.addr = ":9000"; })),
        runs({"-addr=10.0.0.5:7347"}, with([](Options& o) { o.addr = "10.0.0.5:7347"; })),
        runs({"--addr=a=b"}, with([](Options& o) { o.addr = "a=b"; })),
        runs({"--addr="}, with([](Options& o) { o.addr = ""; })),
        runs({"--addr", ""}, with([](Options& o) { o.addr = ""; })),
        runs({"--addr", ":1", "--addr", ":2"}, with([](Options& o) { o.addr = ":2"; })),
        // a text option takes the next argument whatever it looks like
        runs({"--addr", "--no-tls"}, with([](Options& o) { o.addr = "--no-tls"; })),
        runs({"--tls-cert", "-h"}, with([](Options& o) { o.tlsCert = "-h"; })),
        runs({"--addr", "--"}, with([](Options& o) { o.addr = "--"; })),
        runs({"--tls-cert", "c.pem", "--tls-key=k.pem"}, with([](Options& o) {
               o.tlsCert = "c.pem";
               o.tlsKey = "k.pem";
             })),
        runs({"--no-tls"}, with([](Options& o) { o.noTLS = true; })),
        runs({"-no-pipes"}, with([](Options& o) { o.noPipes = true; })),
        runs({"--version"}, with([](Options& o) { o.version = true; })),
        runs({"--no-tls=0"}, Options{}),
        runs({"--no-tls", "--no-tls=false"}, Options{}),
        runs({"--no-tls=F", "--no-pipes=True", "--version=1"}, with([](Options& o) {
               // The F sets --no-tls to false, which is its default, so only the two switches
               // given a true value differ here.
               o.noPipes = true;
               o.version = true;
             })),
        runs({"--max-per-ip", "0x10"}, with([](Options& o) { o.maxPerIP = 16; })),
        runs({"--max-per-ip", "010"}, with([](Options& o) { o.maxPerIP = 8; })),
        runs({"--max-per-ip", "1_000"}, with([](Options& o) { o.maxPerIP = 1000; })),
        runs({"--max-per-ip", "-5"}, with([](Options& o) { o.maxPerIP = -5; })),
        runs({"--max-per-ip=-0x_1f"}, with([](Options& o) { o.maxPerIP = -31; })),
        runs({"--max-per-ip", "0"}, with([](Options& o) { o.maxPerIP = 0; })),
        runs({"--max-per-ip", "-9223372036854775808"},
             with([](Options& o) { o.maxPerIP = std::numeric_limits<std::int64_t>::min(); })),
        runs({"--max-per-ip", "3", "--max-per-ip", "4"}, with([](Options& o) { o.maxPerIP = 4; })),
        runs({"--"}, Options{}),
        runs({"--drain-timeout", "10s"}, with([](Options& o) { o.drainTimeout = std::chrono::seconds(10); })),
        runs({"--drain-timeout=1m30s"}, with([](Options& o) { o.drainTimeout = std::chrono::seconds(90); })),
        runs({"--drain-timeout", "0"}, Options{}),
        runs({"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=fd00::/8", "--trusted-proxy", "192.0.2.7"},
             with([](Options& o) { o.trustedProxies = {"10.0.0.0/8", "fd00::/8", "192.0.2.7"}; })),
        runs({"--no-tls", "--"}, with([](Options& o) { o.noTLS = true; })),

        // help requests: standard error, status 0, with or without a value
        helpOnStderr({"-h"}), helpOnStderr({"--h"}), helpOnStderr({"-help"}), helpOnStderr({"--help"}),
        helpOnStderr({"-h=1"}), helpOnStderr({"--help=x"}), helpOnStderr({"--help="}),
        helpOnStderr({"--addr", ":1", "-h", "--bogus"}), helpOnStderr({"-h", "extra"}),

        // positional help: standard output, status 0, whatever follows
        helpOnStdout({"help"}), helpOnStdout({"help", "extra", "--bogus"}), helpOnStdout({"--addr", ":1", "help"}),
        helpOnStdout({"--", "help"}), helpOnStdout({"--no-tls", "help", "--bogus"}),
        helpOnStdout({"--version", "help"}),

        // stray arguments: only the first is named
        stray({"extra"}, "extra"), stray({"extra", "help"}, "extra"), stray({"Help"}, "Help"),
        stray({"-"}, "-"), stray({"-", "--addr"}, "-"), stray({"--", "--addr"}, "--addr"),
        stray({"--", "--"}, "--"), stray({"--", ""}, ""), stray({""}, ""),
        stray({"--version", "extra"}, "extra"),
        Case{{"--no-tls", "false"}, 2, "", "unknown argument: false\n\n" + kHelpMark,
             with([](Options& o) { o.noTLS = true; })},
        // parsing stops at the first positional argument
        Case{{"--addr", ":1", "x", "--no-tls"}, 2, "", "unknown argument: x\n\n" + kHelpMark,
             with([](Options& o) { o.addr = ":1"; })},

        // parse failures
        fails({"--addr"}, "flag needs an argument: -addr"),
        fails({"-max-per-ip"}, "flag needs an argument: -max-per-ip"),
        fails({"--no-tls", "--tls-key"}, "flag needs an argument: -tls-key"),
        fails({"--bogus"}, "flag provided but not defined: -bogus"),
        fails({"-bogus=1"}, "flag provided but not defined: -bogus"),
        fails({"--bogus", "-h"}, "flag provided but not defined: -bogus"),
        fails({"--ADDR", "x"}, "flag provided but not defined: -ADDR"),
        fails({"--Help"}, "flag provided but not defined: -Help"),
        fails({"-H"}, "flag provided but not defined: -H"),
        fails({"--version", "--nope"}, "flag provided but not defined: -nope"),
        fails({"---addr"}, "bad flag syntax: ---addr"),
        fails({"---"}, "bad flag syntax: ---"),
        fails({"-=x"}, "bad flag syntax: -=x"),
        fails({"--=x"}, "bad flag syntax: --=x"),
        fails({"-="}, "bad flag syntax: -="),
        fails({"--no-tls=yes"}, "invalid boolean value \"yes\" for -no-tls: parse error"),
        fails({"--no-tls="}, "invalid boolean value \"\" for -no-tls: parse error"),
        fails({"-no-pipes=1=2"}, "invalid boolean value \"1=2\" for -no-pipes: parse error"),
        fails({"--version=\t"}, "invalid boolean value \"\\t\" for -version: parse error"),
        fails({"--max-per-ip", "ten"}, "invalid value \"ten\" for flag -max-per-ip: parse error"),
        fails({"--max-per-ip="}, "invalid value \"\" for flag -max-per-ip: parse error"),
        fails({"--max-per-ip", "08"}, "invalid value \"08\" for flag -max-per-ip: parse error"),
        fails({"--max-per-ip", "1__0"}, "invalid value \"1__0\" for flag -max-per-ip: parse error"),
        fails({"--max-per-ip", "a\"b\\\n"}, "invalid value \"a\\\"b\\\\\\n\" for flag -max-per-ip: parse error"),
        fails({"--max-per-ip", "9223372036854775808"},
              "invalid value \"9223372036854775808\" for flag -max-per-ip: value out of range"),
        fails({"--max-per-ip", "3", "--max-per-ip", "x"}, "invalid value \"x\" for flag -max-per-ip: parse error"),
        fails({"--no-tls=yes", "help"}, "invalid boolean value \"yes\" for -no-tls: parse error"),
        fails({"--drain-timeout", "10"}, "invalid value \"10\" for flag -drain-timeout: parse error"),
        fails({"--drain-timeout=-1s"}, "invalid value \"-1s\" for flag -drain-timeout: negative duration"),
        fails({"--trusted-proxy", "10.0.0.1/8"},
              "invalid value \"10.0.0.1/8\" for flag -trusted-proxy: not an address range (CIDR)"),
        fails({"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "example.com"},
              "invalid value \"example.com\" for flag -trusted-proxy: not an address range (CIDR)")));

TEST(FlagSetTest, WritesToTheCurrentOutputStream) {
  std::string text;
  FlagSet flags;
  flags.stringVar(text, "addr", "a");
  // The hook writes through the set it is handed, so its text lands on the same stream as the
  // error before it.
  flags.setUsage([](FlagSet& f) { f.write("USAGE\n"); });
  EXPECT_EQ(flags.output(), OutputStream::standardError);
  flags.setOutput(OutputStream::standardOutput);
  EXPECT_EQ(flags.parse({"--addr"}), FlagSet::Outcome::failed);
  // The message shows the flag with one dash although two were given, and the usage text follows
  // it.
  EXPECT_EQ(flags.written(OutputStream::standardOutput), "flag needs an argument: -addr\nUSAGE\n");
  EXPECT_EQ(flags.written(OutputStream::standardError), "");
}

TEST(FlagSetTest, KeepsThePositionalArguments) {
  bool on = false;
  FlagSet flags;
  // parse() writes into `on` itself, so the variable has to exist for as long as the set is parsed
  // with.
  flags.boolVar(on, "on", "s");
  // A boolean flag takes no value from the next argument, so `a` is positional and ends the
  // parsing; -on=x behind it is kept as text and not read as a bad boolean.
  ASSERT_EQ(flags.parse({"-on", "a", "-on=x", "b"}), FlagSet::Outcome::parsed);
  EXPECT_TRUE(on);
  EXPECT_EQ(flags.args(), (std::vector<std::string>{"a", "-on=x", "b"}));
  // A second parse replaces the positional arguments of the first. The first -- ends the options
  // and is dropped; the second is already positional and stays.
  ASSERT_EQ(flags.parse({"--", "--", "-on"}), FlagSet::Outcome::parsed);
  EXPECT_EQ(flags.args(), (std::vector<std::string>{"--", "-on"}));
}

// Help is recognised though no flag of that name is defined, and without a usage hook nothing is
// written. The undefined -x stays in args() because parsing stopped before it.
TEST(FlagSetTest, HelpRequestStopsWithoutAHookToo) {
  FlagSet flags;
  EXPECT_EQ(flags.parse({"-help", "-x"}), FlagSet::Outcome::helpRequested);
  EXPECT_EQ(flags.written(OutputStream::standardError), "");
  EXPECT_EQ(flags.args(), (std::vector<std::string>{"-x"}));
}

TEST(CheckArgsTest, NothingLeftGoesOn) {
  FlagSet flags;
  // With the hook in place, usage text printed by mistake would show up in the stream checks
  // below.
  flags.setUsage(printUsage);
  ASSERT_EQ(flags.parse({}), FlagSet::Outcome::parsed);
  EXPECT_EQ(checkArgs(flags), std::nullopt);
  EXPECT_EQ(flags.written(OutputStream::standardOutput), "");
  EXPECT_EQ(flags.written(OutputStream::standardError), "");
}

}  // namespace
}  // namespace quorvel::shell

namespace quorvel::shell {
namespace {

TEST(RedisOptionsTest, AreReadAfterParsing) {
  CommandLine line = parseCommandLine({"--redis", "redis://:pw@h:1/2", "--redis-outage-close", "2s"});
  ASSERT_EQ(line.exitStatus, -1) << line.toStderr;
  ASSERT_EQ(line.options.redisAddresses.size(), 1u);
  EXPECT_EQ(line.options.redisAddresses[0].password, "pw");
  EXPECT_EQ(line.options.redisOutageLimit, std::chrono::seconds(2));
  EXPECT_TRUE(parseCommandLine({}).options.redisAddresses.empty());
  // A cluster's nodes, comma-separated, in the same forms.
  CommandLine nodes = parseCommandLine({"--redis", "10.0.0.1:7000,redis://:pw@[::1]:7001,h:7002"});
  ASSERT_EQ(nodes.exitStatus, -1) << nodes.toStderr;
  ASSERT_EQ(nodes.options.redisAddresses.size(), 3u);
  // The square brackets keep the address's colons apart from the port's and are not part of the
  // host.
  EXPECT_EQ(nodes.options.redisAddresses[1].host, "::1");
  EXPECT_EQ(nodes.options.redisAddresses[2].port, 7002);
  // The empty item between the two commas gets the whole list refused; it is not skipped.
  CommandLine bad = parseCommandLine({"--redis", "h:1,,h:2"});
  EXPECT_EQ(bad.exitStatus, 2);
}

}  // namespace
}  // namespace quorvel::shell
