// quorvel-server: the start-up sequence, top to bottom.
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin_server.h"
#include "common/log.h"
#include "common/readiness.h"
#include "net/tls_transport.h"
#include "server/server.h"
#include "relay/handler.h"
#include "relay/room.h"
#include "shell/options.h"
#include "shell/relay_gauges.h"
#include "shell/usage.h"
#include "tlstrust/tlstrust.h"
#include "version/version.h"

namespace {

using namespace quorvel;

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // results of these writes change nothing
    done += static_cast<std::size_t>(n);
  }
}

// Many connections need many descriptors: take whatever the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that vanishes mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // 1.-3. Options, help requests, positional arguments.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  shell::CommandLine commandLine = shell::parseCommandLine(args);
  if (commandLine.exitStatus >= 0) {
    writeAll(STDOUT_FILENO, commandLine.toStdout);
    writeAll(STDERR_FILENO, commandLine.toStderr);
    return commandLine.exitStatus;
  }
  const shell::Options& options = commandLine.options;

  // 4. The version.
  if (options.version) {
    writeAll(STDOUT_FILENO, "quorvel-server " + version::String() + "\n");
    return 0;
  }

  // 5. Certificate options make no sense without TLS.
  if (options.noTLS && (!options.tlsCert.empty() || !options.tlsKey.empty()))
    log::fatal("--no-tls can't be combined with --tls-cert/--tls-key");

  raiseDescriptorLimit();

  // 6. Listen.
  auto server = server::Server::listen(options.addr);
  if (!server) log::fatal(server.error().message());

  // 7. The mode.
  std::string modeText = "no TLS (plain ws://)";

  // 8. TLS, unless asked not to: the self-signed identity or the operator's certificate.
  std::optional<tlstrust::Configured> tls;
  if (!options.noTLS) {
    auto configured = tlstrust::Server(options.tlsCert, options.tlsKey, stderr, net::TLSTransport::keyLogCallback());
    if (!configured) log::fatal(configured.error().message());
    tls.emplace(std::move(*configured));
    (*server)->useTLS(tls->settings.context());
    modeText = "TLS \u00b7 " + tls->description;
  }

  // 9. The one route.
  relay::Relay relay(options.maxPerIP, options.noPipes);
  (*server)->route(relay);

  // The admin listener, when asked for: metrics, health and readiness.
  admin::Metrics metrics;
  std::unique_ptr<admin::AdminServer> adminServer;
  if (!options.adminAddr.empty()) {
    shell::addRelayGauges(metrics, relay.rooms);
    auto admin = admin::AdminServer::listen(options.adminAddr, metrics);
    if (!admin) log::fatal(admin.error().message());
    adminServer = std::move(*admin);
  }
  readiness().listening.store(true, std::memory_order_relaxed);
  if (adminServer) adminServer->start();

  // 10. The banner.
  writeAll(STDOUT_FILENO, "quorvel-server listening on " + options.addr + " \u00b7 default room: " +
                              std::string(relay::defaultRoom) + " \u00b7 " + modeText + "\n");
  // Under systemd (Type=notify) the service counts as started from here; elsewhere a no-op.
  (void)sd_notify(0, "READY=1");

  // 11. Serve until serving fails.
  Error failure = (*server)->serve();
  log::fatal(failure.message());
}
