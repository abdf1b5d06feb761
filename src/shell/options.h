#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "broker/address.h"
#include "common/flag_set.h"
#include "common/limits.h"

namespace quorvel::shell {

// The values of the command-line options, with their defaults.
struct Options {
  std::string addr = ":7347";
  std::string adminAddr;  // empty: no admin listener
  bool noPipes = false;
  std::int64_t maxPerIP = limits::defaultMaxPerIP;
  bool noTLS = false;
  std::string tlsCert;
  std::string tlsKey;
  bool version = false;
  std::chrono::nanoseconds drainTimeout{0};  // 0: a stop signal ends the process at once
  std::vector<std::string> trustedProxies;   // CIDR ranges, each checked while parsing
  std::string redis;  // empty: this server alone
  std::string redisPrefix = "quorvel";
  std::chrono::nanoseconds redisOutageLimit = std::chrono::seconds(10);

  // Read from --redis once the command line is parsed.
  std::vector<broker::Address> redisAddresses;  // empty: this server alone
};

// What the command line asks for.
struct CommandLine {
  Options options;
  int exitStatus = -1;   // -1: go on with start-up; otherwise exit with this status (0 or 2) after printing
  std::string toStdout;  // text to write to standard output before exiting (help for positional `help`)
  std::string toStderr;  // text to write to standard error before exiting (messages, help text)
};

// Parses the arguments after the program name, then runs checkArgs. Pure: no I/O,
// never exits. Failures, help requests and stray arguments come back as an exit
// status together with the text to print.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The option set and value parsers shared with the other programs.
using flags::Flag;
using flags::FlagSet;
using flags::OutputStream;
using flags::parseBool;
using flags::parseInt64;

// Defines the options of quorvel-server on `flags`, stored in `options`.
void defineOptions(FlagSet& flags, Options& options);

}  // namespace quorvel::shell
