/*
 * Turns the argument list into a `CommandLine`: the option values, whether to exit at once, and
 * the text to print first. `parseCommandLine` lets `defineOptions` tie the flags to its own
 * result, parses in rounds so that flags and the address may mix, and only then judges the
 * positionals. Messages and help are collected in the flag set and copied into the result at the
 * end, so the caller does the printing.
 */
#include "client/options.h"

#include "common/quote.h"

namespace quorvel::client {
namespace {

constexpr std::string_view header =
    "quorvel: the terminal client of quorvel, a terminal chat\n"
    "\n"
    "Usage:\n"
    "  quorvel [flags] [host[:port]]     default: localhost:7347; IPv6 as [::1]:7347\n"
    "\n"
    "Flags:\n";

constexpr std::string_view epilogue =
    "\n"
    "Type a line and press Enter to send it; /quit or Ctrl-D leaves. When standard\n"
    "input is not a terminal (command | quorvel), every input line is sent as one\n"
    "message, paced to the server's limits, and received messages go to standard\n"
    "output; quorvel exits once everything was sent.\n"
    "\n"
    "In a terminal, received lines show the local time, a line that names you is\n"
    "highlighted and rings the bell, Tab completes the aliases seen in the room, and\n"
    "/help lists the commands. A connection that fails or is lost is tried again,\n"
    "the state shown in the prompt.\n"
    "\n"
    "A server whose certificate verifies against this machine's trusted authorities\n"
    "is accepted as a browser would. Otherwise, like SSH, the first connection shows\n"
    "the server's fingerprint and asks before trusting it, and remembers it in\n"
    "known_servers in ~/.config/quorvel/ ($XDG_CONFIG_HOME/quorvel/ when set); a\n"
    "different fingerprint later is refused. Compare it with the one the server\n"
    "prints when it starts.\n"
    "\n"
    "Exit status: 0 after a normal end, 2 after a usage error, 1 after any other failure.\n"
    "\n"
    "Examples:\n"
    "  quorvel                            join the default room on this machine\n"
    "  quorvel --room dev chat.example.com\n"
    "  make 2>&1 | quorvel --room builds --accept-new chat.example.com\n";

}  // namespace

// The flag set stores parsed values straight into `options`, with no copying step afterwards, so
// `options` must live as long as `flags` is used for parsing.
void defineOptions(flags::FlagSet& flags, Options& options) {
  flags.stringVar(options.room, "room", "room to join; default: the server's default room");
  flags.stringVar(options.alias, "alias", "your name in the room; default: your login name");
  flags.boolVar(options.noTLS, "no-tls", "connect with plain ws:// without encryption (for testing)");
  flags.boolVar(options.acceptNew, "accept-new", "trust a server seen for the first time without asking (scripts)");
  flags.boolVar(options.noRetry, "no-retry", "exit when the connection fails or is lost instead of trying again");
  flags.boolVar(options.noTimestamps, "no-timestamps", "show received lines without the local time in a terminal");
  flags.boolVar(options.noBell, "no-bell", "do not ring the bell when a line names you (it is still highlighted)");
  flags.boolVar(options.version, "version", "print the version and exit");
}

// The middle part is built from the flag set itself, so a flag added in `defineOptions` appears
// here without an edit to the header or epilogue.
std::string helpText(const flags::FlagSet& flags) {
  return std::string(header) + flags::optionBlocks(flags) + std::string(epilogue);
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  flags::FlagSet flags;
  defineOptions(flags, line.options);
  flags.setUsage([](flags::FlagSet& set) { set.write(helpText(set)); });
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  // Each round parses up to the next positional. For `--room dev host --no-tls` the first round
  // sets the room and stops at `host`, which is taken off; the second reads `--no-tls` and finds
  // nothing left.
  for (;;) {
    switch (flags.parse(rest)) {
      case flags::FlagSet::Outcome::helpRequested:
        line.exitStatus = 0;
        break;
      case flags::FlagSet::Outcome::failed:
        line.exitStatus = 2;
        break;
      case flags::FlagSet::Outcome::parsed:
        break;
    }
    // The breaks above leave only the switch; this one ends the loop, on a decided exit status or
    // when no arguments remain.
    if (line.exitStatus >= 0 || flags.args().empty()) break;
    // Options may follow the address: take the positional and read on.
    rest = flags.args();
    positional.push_back(rest.front());
    rest.erase(rest.begin());
  }
  // Positionals count only if no flag has settled the outcome: `host -h` gives the help without
  // `host` being checked as an address.
  if (line.exitStatus < 0 && !positional.empty()) {
    // Tested before the count, so `help` followed by more words still prints the help and exits
    // with 0.
    if (positional.front() == "help") {
      // Help that was asked for by this word goes to standard output; the usage errors below leave
      // the output as it was.
      flags.setOutput(flags::OutputStream::standardOutput);
      flags.usage();
      line.exitStatus = 0;
    } else if (positional.size() > 1) {
      // Names the second positional, since the first one could be the address.
      flags.write("unknown argument: " + positional[1] + "\n\n");
      flags.usage();
      line.exitStatus = 2;
    } else if (Result<Address> address = parseAddress(positional.front()); !address) {
      flags.write("invalid address " + quote(positional.front()) + ": " + address.error().message() + "\n\n");
      flags.usage();
      line.exitStatus = 2;
    } else {
      // Without a positional this is never reached and `server` keeps its default.
      line.options.server = *address;
    }
  }
  // Read last, after every branch that may still write to the flag set.
  line.toStdout = flags.written(flags::OutputStream::standardOutput);
  line.toStderr = flags.written(flags::OutputStream::standardError);
  return line;
}

}  // namespace quorvel::client
