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
#include "common/write_all.h"
#include "http/ip_address.h"
#include "common/readiness.h"
#include "net/tls_transport.h"
#include "server/server.h"
#include "broker/redis_link.h"
#include "relay/cluster.h"
#include "relay/relay.h"
#include "relay/room.h"
#include "shell/options.h"
#include "shell/relay_gauges.h"
#include "shell/usage.h"
#include "tlstrust/tlstrust.h"
#include "version/version.h"

namespace {

using namespace quorvel;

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
  if (!options.trustedProxies.empty()) {
    std::vector<http::AddressRange> ranges;
    for (const std::string& text : options.trustedProxies) ranges.push_back(*http::AddressRange::parse(text));  // checked
    (*server)->trustProxies(std::move(ranges));
  }
  // With --drain-timeout a stop signal sends members away first (server/drain.h); the service
  // manager hears of it at once. Without, it ends the server at once, after one log line.
  // From here on, before the service counts as started.
  (*server)->drainOnSignals(options.drainTimeout, [] { (void)sd_notify(0, "STOPPING=1"); });

  // 9a. With --redis, rooms are shared with the other servers using that Redis.
  std::optional<broker::RedisLink> link;
  std::optional<relay::Cluster> cluster;
  if (!options.redisAddresses.empty()) {
    broker::LinkTiming timing;
    timing.outageLimit = std::chrono::duration_cast<std::chrono::milliseconds>(options.redisOutageLimit);
    link.emplace((*server)->firstLoop(), options.redisAddresses, timing);
    // Until Redis answers, this server can't relay anything.
    readiness().brokerReachable.store(false, std::memory_order_relaxed);
    cluster.emplace(relay.rooms, *link, options.redisPrefix,
                    [](bool reachable) { readiness().brokerReachable.store(reachable, std::memory_order_relaxed); });
    link->setHandler(&*cluster);
    relay.cluster = &*cluster;
    relay.rooms.watch(&*cluster);
    link->start();
  }

  // The admin listener, when asked for: metrics, health and readiness.
  admin::Metrics metrics;
  std::unique_ptr<admin::AdminServer> adminServer;
  if (!options.adminAddr.empty()) {
    shell::addRelayGauges(metrics, relay.rooms);
    if (cluster)
      metrics.addGauge("quorvel_broker_up", "1 while the link to Redis (--redis) is up, else 0.",
                       [&cluster] { return cluster->anyReachable() ? 1.0 : 0.0; });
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

  // 11. Serve until serving fails, or a drain ends it.
  Result<void> served = (*server)->serve();
  if (!served) log::fatal(served.error().message());
  // Connections still open are cut here; the event loops are not wound down.
  ::_exit(0);
}
