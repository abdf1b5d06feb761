#pragma once
#include <cstdint>
#include <optional>

#include "options.h"
#include "proc_stats.h"
#include "report.h"

namespace quorvel::bench {

// Who used the CPU during a run: the server (with the processes --also-pid names), this
// load generator, and the rest of the machine, whose share is what other programs took
// from the measurement.
class CpuWatch {
 public:
  // Samples the start of the run.
  explicit CpuWatch(const Options& options);
  // Samples the end of the run's busy part.
  void stop();
  // The server's CPU seconds from start to stop; nothing when it could not be read.
  std::optional<double> serverCpuSeconds() const;
  // server_cpu_s, server_cores, server_rss_kib (server_processes with several),
  // loadgen_cpu_s and loadgen_cores over `busySeconds`, and other_cores from the start
  // until now.
  void report(Report& report, double busySeconds) const;

 private:
  const Options& options_;
  int64_t startNs_;
  ProcSample serverBefore_;
  double selfBefore_;
  double machineBefore_;
  ProcSample serverAfter_;
  double selfCpu_ = 0;
  double machineCpu_ = 0;
};

}  // namespace quorvel::bench
