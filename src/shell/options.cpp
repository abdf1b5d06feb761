#include "shell/options.h"

#include "shell/usage.h"

namespace quorvel::shell {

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
}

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
      if (std::optional<int> status = checkArgs(flags)) line.exitStatus = *status;
      break;
  }
  line.toStdout = flags.written(OutputStream::standardOutput);
  line.toStderr = flags.written(OutputStream::standardError);
  return line;
}

}  // namespace quorvel::shell
