#pragma once
#include <netinet/in.h>

#include <vector>

#include "common/result.h"
#include "connection.h"
#include "event_loop.h"
#include "options.h"
#include "report.h"

namespace quorvel::bench {

// What every scenario runs against: the loop, the server's address (and TLS context),
// and the source addresses to spread connections over. With --also-port there are more
// servers (alsoTargets), and connection i goes to the i mod n-th of them all.
struct Setup {
  EventLoop& loop;
  Target target;
  std::vector<in_addr> sources;
  Options options;
  std::vector<Target> alsoTargets = {};

  const Target& targetFor(uint32_t index) const {
    auto which = index % (alsoTargets.size() + 1);
    return which == 0 ? target : alsoTargets[which - 1];
  }
};

// Each runs one measurement to its end and reports; they fail only when the run could
// not take place at all (not one client connected, for instance). Faults the server
// makes (lost, reordered or misaddressed messages) are counted in the report instead.
Result<Report> runFanout(Setup& setup);
Result<Report> runIdle(Setup& setup);
Result<Report> runChurn(Setup& setup);
// One share of a crowd in one room, driven over standard input (crowd.cpp, bench/million.py).
Result<Report> runCrowd(Setup& setup);

// The source address of crowd member `id`: perSource members each on 127.1.0.1, 127.1.0.2, ...
// (host parts 1 to 250 of each /24), so that no address nears its ephemeral ports' end.
in_addr crowdSource(uint32_t id, uint32_t perSource);

// The parts of a report every scenario shares.
void reportCommon(Report& report, const Options& options);

}  // namespace quorvel::bench
