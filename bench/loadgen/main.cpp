// quorvel-loadgen: drives one benchmark scenario against a relay server on this machine
// and prints what it measured (see bench/README.md).
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "proc_stats.h"
#include "scenario.h"
#include "tls_client.h"

namespace quorvel::bench {

namespace {

// Returns the exit status: 2 for bad arguments (--help takes this path too), 1 when the setup or
// the scenario fails, 0 once the report is printed.
int run(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().message().c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Checked before anything connects, so that a low limit ends the run with a clear message
  // instead of failed connects midway. The defaults need 200 + 64 + 64 = 328 descriptors.
  uint64_t fileLimit = raiseFileLimit();
  uint64_t needed = static_cast<uint64_t>(options->clients) + options->concurrency + 64;
  if (fileLimit < needed) {
    std::fprintf(stderr, "loadgen: open-file limit %llu is below the %llu this run needs\n",
                 static_cast<unsigned long long>(fileLimit), static_cast<unsigned long long>(needed));
    return 1;
  }
  EventLoop loop;
  if (!loop.valid()) {
    std::perror("loadgen: epoll_create1");
    return 1;
  }
  Target target;
  target.server.sin_family = AF_INET;
  target.server.sin_port = htons(options->port);
  // inet_pton does no name lookup, so a host name such as localhost is refused.
  if (::inet_pton(AF_INET, options->host.c_str(), &target.server.sin_addr) != 1) {
    std::fprintf(stderr, "loadgen: --host must be an IPv4 address: %s\n", options->host.c_str());
    return 2;
  }
  target.hostHeader = options->host + ":" + std::to_string(options->port);
  target.rawTls = options->rawTls;
  // Owns the TLS context. target.tls and its copies in alsoTargets are plain pointers to it, so it
  // is declared out here to live until the scenario has returned.
  SslCtxPtr context;
  if (options->tls) {
    auto made = makeClientContext();
    if (!made) {
      std::fprintf(stderr, "loadgen: %s\n", made.error().message().c_str());
      return 1;
    }
    context = std::move(*made);
    target.tls = context.get();
  }
  std::vector<in_addr> sources;
  for (uint32_t i = 0; i < options->sources; ++i) {
    in_addr address{};
    address.s_addr = htonl((127u << 24) | (2u + i));
    sources.push_back(address);
  }
  Setup setup{loop, target, sources, *options};
  for (uint16_t port : options->alsoPorts) {
    // The copy keeps the address and the TLS settings; the port and the Host header that names it
    // have to change together.
    Target also = target;
    also.server.sin_port = htons(port);
    also.hostHeader = options->host + ":" + std::to_string(port);
    setup.alsoTargets.push_back(also);
  }
  // parseOptions has already refused other scenario names, so the last branch means churn and
  // isn't a fallback for unknown ones.
  Result<Report> report = options->scenario == "fanout" ? runFanout(setup)
                          : options->scenario == "idle" ? runIdle(setup)
                          : options->scenario == "crowd" ? runCrowd(setup)
                                                        : runChurn(setup);
  if (!report) {
    std::fprintf(stderr, "loadgen: %s\n", report.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "%s", report->text().c_str());
  std::printf("%s\n", report->json().c_str());
  return 0;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) { return quorvel::bench::run(argc, argv); }
