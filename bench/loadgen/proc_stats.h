#pragma once
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace quorvel::bench {

// CPU time (user + system, all threads) and resident set of a process, from
// /proc/PID/stat and /proc/PID/status. ok is false when the process can't be read
// (gone, or pid 0 = none given).
struct ProcSample {
  bool ok = false;
  double cpuSeconds = 0;
  int64_t rssKiB = 0;
};

ProcSample sampleProcess(pid_t pid);

// The sum over several processes (a server and the others that relay with it, their Redis
// included): CPU and RSS added up; ok only when every one of them could be read.
ProcSample sampleProcesses(pid_t first, const std::vector<pid_t>& others);

// CPU seconds the whole machine spent busy (all cores, /proc/stat: everything but idle and
// iowait) since boot; the difference over a run, less the server's and ours, is what other
// programs took from the measurement. 0 when /proc/stat can't be read.
double machineBusySeconds();

// This process's own CPU time (getrusage, user + system).
double selfCpuSeconds();

// Raises RLIMIT_NOFILE's soft limit to the hard limit; returns the soft limit now in force.
uint64_t raiseFileLimit();

}  // namespace quorvel::bench
