#include "shell/options.h"

#include <string>

#include "common/quote.h"
#include "shell/usage.h"

namespace quorvel::shell {

void defineOptions(FlagSet& flags, Options& options) {
  flags.stringVar(options.addr, "addr", "address to listen on, host:port (empty host = all interfaces)");
  flags.boolVar(options.noPipes, "no-pipes", "refuse clients in pipe mode (command | quorvel), e.g. to keep build logs out");
  flags.int64Var(options.maxPerIP, "max-per-ip",
                 "max simultaneous connections from one IP address (0 = no limit, e.g. behind a company NAT)");
  flags.boolVar(options.noTLS, "no-tls", "serve plain ws:// without encryption (for testing)");
  flags.stringVar(options.tlsCert, "tls-cert",
                  "certificate file (PEM), e.g. Let's Encrypt's fullchain.pem; default: self-signed");
  flags.stringVar(options.tlsKey, "tls-key", "private key file (PEM) for --tls-cert, e.g. privkey.pem");
  flags.boolVar(options.version, "version", "print the version and exit");
  flags.stringVar(options.redis, "redis",
                  "share rooms with other servers through this Redis: host:port or redis://[user:password@]host:port[/db]");
  flags.stringVar(options.redisPrefix, "redis-prefix",
                  "with --redis: the start of this deployment's channel names, so deployments can share one Redis");
  flags.stringVar(options.redisOutageClose, "redis-outage-close",
                  "with --redis: how long Redis may stay unreachable before members are closed to reconnect elsewhere");
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  if (text.empty()) return Error("empty duration");
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    std::string number(text.substr(start, i - start));
    std::size_t unitStart = i;
    while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    if (number.empty() || number == "." || number.find('.') != number.rfind('.'))
      return Error("invalid duration " + std::string(text));
    double factor = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60000 : unit == "h" ? 3600000 : -1;
    if (factor < 0) return Error(unit.empty() ? "missing unit in duration " + std::string(text) : "unknown unit " + std::string(unit) + " in duration " + std::string(text));
    total += std::stod(number) * factor;
  }
  if (total < 1 || total > 1e12) return Error("duration out of range: " + std::string(text));
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

namespace {

// The Redis options, checked once parsed. The value of --redis is never repeated in a
// message: it may hold a password.
std::optional<std::string> checkRedisOptions(Options& options) {
  if (!options.redis.empty()) {
    auto address = broker::parseAddress(options.redis);
    if (!address) return "invalid value for flag -redis: " + address.error().message();
    options.redisAddress = std::move(*address);
  }
  if (options.redisPrefix.empty()) return std::string("invalid value \"\" for flag -redis-prefix: empty prefix");
  auto limit = parseDuration(options.redisOutageClose);
  if (!limit) return "invalid value " + quote(options.redisOutageClose) + " for flag -redis-outage-close: " + limit.error().message();
  options.redisOutageLimit = *limit;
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
      if (std::optional<int> status = checkArgs(flags)) {
        line.exitStatus = *status;
      } else if (std::optional<std::string> problem = checkRedisOptions(line.options)) {
        flags.write(*problem + "\n");
        flags.usage();
        line.exitStatus = 2;
      }
      break;
  }
  line.toStdout = flags.written(OutputStream::standardOutput);
  line.toStderr = flags.written(OutputStream::standardError);
  return line;
}

}  // namespace quorvel::shell
