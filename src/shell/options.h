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
  bool noPipes = false;
  std::int64_t maxPerIP = limits::defaultMaxPerIP;
  bool noTLS = false;
  std::string tlsCert;
  std::string tlsKey;
  bool version = false;
  std::string redis;  // empty: this server alone
  std::string redisPrefix = "quorvel";
  std::string redisOutageClose = "10s";

  // Read from the three above once the command line is parsed.
  std::optional<broker::Address> redisAddress;
  std::chrono::milliseconds redisOutageLimit{10000};
};

// "1h", "10s", "1.5s", "250ms", "1m30s": a positive duration, in milliseconds.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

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

// Defines the ten options of quorvel-server on `flags`, stored in `options`.
void defineOptions(FlagSet& flags, Options& options);

}  // namespace quorvel::shell
