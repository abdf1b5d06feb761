#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "client/address.h"
#include "common/flag_set.h"

namespace quorvel::client {

// The values of the client's command line, with their defaults.
struct Options {
  Address server;
  std::string room;   // empty: the server's default room
  std::string alias;  // empty after parsing: the login name, filled in by the program
  bool noTLS = false;
  bool acceptNew = false;
  bool noRetry = false;       // exit when the connection fails or is lost
  bool noTimestamps = false;  // received lines without the local time (a terminal only)
  bool noBell = false;        // a line naming you is highlighted without the bell
  bool version = false;
};

// What the command line asks for.
struct CommandLine {
  Options options;
  int exitStatus = -1;   // -1: go on; otherwise exit with this status (0 or 2) after printing
  std::string toStdout;  // help asked for with the positional `help`
  std::string toStderr;  // messages, and the help text for -h and after a usage error
};

// Parses the arguments after the program name with the conventions of the server's
// command line; options may also follow the one positional address. Pure: no I/O.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// Defines the client's options on `flags`, stored in `options`.
void defineOptions(flags::FlagSet& flags, Options& options);

// The whole help text of quorvel. Never fails.
std::string helpText(const flags::FlagSet& flags);

}  // namespace quorvel::client
