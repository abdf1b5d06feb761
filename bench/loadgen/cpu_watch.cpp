/*
 * Measures CPU use as the difference between counter samples taken at construction and in stop(),
 * so stop() has to come before the figures are read. Differences for this process and the machine
 * are stored by stop(), while the server's is worked out on request because either of its samples
 * may have failed.
 */
#include "cpu_watch.h"

#include <algorithm>

#include "clock.h"

namespace quorvel::bench {

CpuWatch::CpuWatch(const Options& options)
    : options_(options),
      startNs_(nowNs()),
      serverBefore_(sampleProcesses(options.serverPid, options.alsoPids)),
      selfBefore_(selfCpuSeconds()),
      machineBefore_(machineBusySeconds()) {}

void CpuWatch::stop() {
  serverAfter_ = sampleProcesses(options_.serverPid, options_.alsoPids);
  selfCpu_ = selfCpuSeconds() - selfBefore_;
  machineCpu_ = machineBusySeconds() - machineBefore_;
}

std::optional<double> CpuWatch::serverCpuSeconds() const {
  // One failed sample leaves nothing to subtract, so report() then omits the server keys.
  if (!serverBefore_.ok || !serverAfter_.ok) return std::nullopt;
  return serverAfter_.cpuSeconds - serverBefore_.cpuSeconds;
}

void CpuWatch::report(Report& report, double busySeconds) const {
  const std::optional<double> serverCpu = serverCpuSeconds();
  if (serverCpu) {
    report.set("server_cpu_s", *serverCpu);
    report.set("server_cores", busySeconds > 0 ? *serverCpu / busySeconds : 0);
    report.set("server_rss_kib", static_cast<double>(serverAfter_.rssKiB));
    // Several servers and their Redis: the figures above are their sums.
    if (!options_.alsoPids.empty()) report.set("server_processes", static_cast<double>(1 + options_.alsoPids.size()));
  }
  report.set("loadgen_cpu_s", selfCpu_);
  report.set("loadgen_cores", busySeconds > 0 ? selfCpu_ / busySeconds : 0);
  const double sinceStart = seconds(nowNs() - startNs_);
  // An unread server counts as 0 here, so its use lands in other_cores.
  report.set("other_cores",
             sinceStart > 0 ? std::max(0.0, machineCpu_ - selfCpu_ - serverCpu.value_or(0)) / sinceStart : 0);
}

}  // namespace quorvel::bench
