/*
 * Turns the argument list into a CommandLine without printing or exiting. defineOptions() ties
 * each flag to a field of Options, the flag set parses into those fields, and then the positional
 * arguments and the Redis options are checked, in that order. Messages and help text collect in
 * the flag set and are copied out at the end, whichever way parsing went.
 */
#include "shell/options.h"

#include <string>

#include "http/ip_address.h"
#include "shell/usage.h"

namespace quorvel::shell {

// usage() also calls this, on a fresh Options, so a flag added here appears in the help text as
// well.
void defineOptions(FlagSet& flags, Options& options) {
  flags.stringVar(options.addr, "addr", "address to listen on, host:port (empty host = all interfaces)");
  flags.stringVar(options.adminAddr, "admin-addr",
                  "address for plain-HTTP /metrics, /healthz and /readyz, host:port (keep it private); default: off");
  flags.boolVar(options.noPipes, "no-pipes", "refuse clients in pipe mode (command | quorvel), e.g. to keep build logs out");
  flags.int64Var(options.maxPerIP, "max-per-ip",
                 "max simultaneous connections from one IP address (0 = no limit, e.g. behind a company NAT)");
  flags.boolVar(options.noTLS, "no-tls", "serve plain ws:// without encryption (for testing)");
  flags.stringVar(options.tlsCert, "tls-cert",
                  "certificate file (PEM), e.g. Let's Encrypt's fullchain.pem; default: self-signed");
  flags.stringVar(options.tlsKey, "tls-key", "private key file (PEM) for --tls-cert, e.g. privkey.pem");
  flags.boolVar(options.version, "version", "print the version and exit");
  flags.durationVar(options.drainTimeout, "drain-timeout",
                    "on SIGTERM/SIGINT, stop accepting, close every member with 1001 and wait this long for them "
                    "before exiting (e.g. 10s; 0 = a signal ends the process at once)");
  flags.stringListVar(options.trustedProxies, "trusted-proxy",
                      "address range (CIDR) of a proxy whose PROXY header or X-Forwarded-For names the client, "
                      "e.g. 10.0.0.0/8; repeatable",
                      [](std::string_view text) -> Result<void> {
                        // Start-up parses these ranges again and dereferences the result without a
                        // check, so a bad range has to be refused here.
                        if (!http::AddressRange::parse(text)) return Error("not an address range (CIDR)");
                        return {};
                      });
  flags.stringVar(options.redis, "redis",
                  "share rooms with other servers through this Redis: host:port or redis://[user:password@]host:port[/db]; "
                  "for a Redis Cluster, some of its nodes, comma-separated");
  flags.stringVar(options.redisPrefix, "redis-prefix",
                  "with --redis: the start of this deployment's channel names, so deployments can share one Redis");
  flags.durationVar(options.redisOutageLimit, "redis-outage-close",
                    "with --redis: how long Redis may stay unreachable before members are closed to reconnect elsewhere");
}

namespace {

// The Redis options, checked once parsed. The value of --redis is never repeated in a
// message: it may hold a password.
std::optional<std::string> checkRedisOptions(Options& options) {
  // An empty --redis skips the loop and leaves redisAddresses empty, which keeps the server on its
  // own.
  std::string_view rest = options.redis;
  while (!rest.empty()) {
    std::string_view one = rest.substr(0, rest.find(','));
    // For "a:1,b:2" the first piece is "a:1" and four characters go, comma included. The last
    // piece has no comma, so min() keeps the removal within the three left. A trailing comma adds
    // no empty piece, but a leading or doubled one passes an empty piece to parseAddress().
    rest.remove_prefix(std::min(rest.size(), one.size() + 1));
    auto address = broker::parseAddress(one);
    if (!address) return "invalid value for flag -redis: " + address.error().message();
    options.redisAddresses.push_back(std::move(*address));
  }
  // This check and the next also run without --redis, so a bad value is refused even when it would
  // not be used.
  if (options.redisPrefix.empty()) return std::string("invalid value \"\" for flag -redis-prefix: empty prefix");
  if (options.redisOutageLimit <= std::chrono::nanoseconds(0))
    return "invalid value \"" + flags::durationText(options.redisOutageLimit) +
           "\" for flag -redis-outage-close: must be above zero";
  return std::nullopt;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  FlagSet flags;
  defineOptions(flags, line.options);
  flags.setUsage(printUsage);
  switch (flags.parse(args)) {
    case FlagSet::Outcome::helpRequested:
      line.exitStatus = 0;
      break;
    case FlagSet::Outcome::failed:
      line.exitStatus = 2;
      break;
    case FlagSet::Outcome::parsed:
      // Positional arguments come first: "--redis-prefix= help" prints the help and exits with 0
      // instead of reporting the empty prefix. When both checks pass, exitStatus stays -1 and
      // start-up goes on.
      if (std::optional<int> status = checkArgs(flags)) {
        line.exitStatus = *status;
      } else if (std::optional<std::string> problem = checkRedisOptions(line.options)) {
        flags.write(*problem + "\n");
        flags.usage();
        line.exitStatus = 2;
      }
      break;
  }
  // Both streams are read because checkArgs() may have switched the output to standard output for
  // help.
  line.toStdout = flags.written(OutputStream::standardOutput);
  line.toStderr = flags.written(OutputStream::standardError);
  return line;
}

}  // namespace quorvel::shell
