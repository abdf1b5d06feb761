/*
 * Turns the command line into an Options value, starting from the struct's defaults and
 * overwriting what the arguments name. One pass reads the arguments: switches first, then options
 * with text values, then numeric ones. Checks that involve several options wait until the pass is
 * over, so the order of the arguments doesn't matter to them. The first problem found ends parsing
 * with an Error. A repeated option keeps its last value, except for those that append to a list.
 */
#include "options.h"

#include <cstdlib>
#include <string_view>

namespace quorvel::bench {
namespace {

constexpr const char* usage =
    "usage: quorvel-loadgen --scenario fanout|idle|churn|crowd [--host 127.0.0.1] [--port 7347]\n"
    "  [--tls] [--raw-tls] [--clients N] [--rooms N] [--rate MSG_PER_S] [--size BYTES]\n"
    "  [--duration S] [--sources N] [--concurrency N] [--observers N] [--settle S]\n"
    "  [--server-pid PID] [--also-port PORT]... [--also-pid PID]... [--label TEXT]\n"
    "--also-port adds a server (client i goes to the i mod n-th of --port and these);\n"
    "--also-pid adds a process (another server, their Redis) to the server CPU figures.\n"
    "crowd: [--room NAME] [--first-id N] [--senders N] [--per-source N] [--connect-rate N]:\n"
    "members --first-id.. of one big room, driven over standard input (bench/million.py).\n"
    "Prints one JSON object with the results on standard output, a readable copy on\n"
    "standard error.";

// Accepts only text that strtod reads to its very end, so 12x and an empty value are refused.
// Fractions and exponents pass: 1e3 is 1000.
bool toNumber(std::string_view text, double& out) {
  // strtod needs a terminating zero, which a string_view doesn't promise.
  std::string copy(text);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return !copy.empty() && end != nullptr && *end == '\0';
}

}  // namespace

Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return Error(usage);
    if (name == "--tls") {
      options.tls = true;
      continue;
    }
    if (name == "--raw-tls") {
      // Set here as well, so that --raw-tls works without --tls: the client context is created
      // only when tls is set.
      options.tls = true;
      options.rawTls = true;
      continue;
    }
    // From here on each name takes the next argument as its value, whatever that looks like: in
    // "--label --tls" the label becomes "--tls".
    if (i + 1 >= argc) return Error("option " + std::string(name) + " needs a value\n" + usage);
    std::string_view value = argv[++i];
    // Text options are matched before the number check, which their values needn't pass.
    if (name == "--scenario") { options.scenario = value; continue; }
    if (name == "--host") { options.host = value; continue; }
    if (name == "--label") { options.label = value; continue; }
    if (name == "--room") { options.room = value; continue; }
    double number = 0;
    // One check for all numeric options, so no branch below sees a negative number.
    if (!toNumber(value, number) || number < 0) {
      return Error("option " + std::string(name) + ": not a number: " + std::string(value));
    }
    // The casts to whole numbers drop a fraction: --clients 2.9 gives 2, and --rooms 0.5 gives 0,
    // which the check after the loop refuses. The two --also-port branches depend on their order:
    // a value in range takes the first, the rest fall through to the error.
    if (name == "--port") options.port = static_cast<uint16_t>(number);
    else if (name == "--clients") options.clients = static_cast<uint32_t>(number);
    else if (name == "--rooms") options.rooms = static_cast<uint32_t>(number);
    else if (name == "--rate") options.rate = number;
    else if (name == "--size") options.size = static_cast<uint32_t>(number);
    else if (name == "--duration") options.duration = number;
    else if (name == "--sources") options.sources = static_cast<uint32_t>(number);
    else if (name == "--concurrency") options.concurrency = static_cast<uint32_t>(number);
    else if (name == "--observers") options.observers = static_cast<uint32_t>(number);
    else if (name == "--settle") options.settle = number;
    else if (name == "--server-pid") options.serverPid = static_cast<pid_t>(number);
    else if (name == "--also-port" && number >= 1 && number <= 65535) options.alsoPorts.push_back(static_cast<uint16_t>(number));
    else if (name == "--also-port") return Error("--also-port must be a port from 1 to 65535");
    else if (name == "--also-pid") options.alsoPids.push_back(static_cast<pid_t>(number));
    else if (name == "--first-id") options.firstId = static_cast<uint32_t>(number);
    else if (name == "--senders") options.senders = static_cast<uint32_t>(number);
    else if (name == "--per-source") options.perSource = static_cast<uint32_t>(number);
    else if (name == "--connect-rate") options.connectRate = number;
    else return Error("unknown option " + std::string(name) + "\n" + usage);
  }
  // Also catches a command line without --scenario, since the default is empty.
  if (options.scenario != "fanout" && options.scenario != "idle" && options.scenario != "churn" &&
      options.scenario != "crowd") {
    return Error(std::string("--scenario must be fanout, idle, churn or crowd\n") + usage);
  }
  // Zero rooms would make the round-robin i % rooms divide by zero.
  if (options.rooms == 0 || options.clients == 0 || options.sources == 0 || options.concurrency == 0) {
    return Error("--clients, --rooms, --sources and --concurrency must be at least 1");
  }
  if (options.sources > 250) return Error("--sources: at most 250 (127.0.0.2 to 127.0.0.251)");
  // A message body carries its sender id in 6 hex digits, which hold at most 2^24 - 1 = 16777215.
  if (options.clients >= (1u << 24)) return Error("--clients: at most 16777215");
  if (!options.alsoPorts.empty() && options.scenario == "churn") return Error("--also-port: fanout and idle only");
  if (!options.alsoPids.empty() && options.scenario != "fanout") return Error("--also-pid: fanout only");
  // The extra processes are added to the main server's sample, and the sum is ok only if that one
  // could be read.
  if (!options.alsoPids.empty() && options.serverPid == 0) return Error("--also-pid needs --server-pid");
  if (options.rate <= 0) return Error("--rate must be above 0");
  // These limits concern crowd alone. The id check adds in 64 bits so that the sum can't wrap:
  // first id 16777000 passes with 215 clients and is refused with 216.
  if (options.scenario == "crowd") {
    if (options.tls) return Error("crowd: plain connections only");
    if (options.senders == 0 || options.perSource == 0) return Error("--senders and --per-source must be at least 1");
    // Member ids go into 6 hex digits of a body, aliases and source addresses.
    if (uint64_t{options.firstId} + options.clients >= (1u << 24)) return Error("crowd: member ids end below 16777216");
  }
  return options;
}

}  // namespace quorvel::bench
