/*
 * Samples CPU time and memory from Linux's /proc and getrusage, and raises the open-file limit.
 * The CPU figures are running totals, so a caller takes one before and one after the work and
 * subtracts. An unreadable process shows only as a cleared ok flag, which has to be checked before
 * the numbers are used.
 */
#include "proc_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::bench {

ProcSample sampleProcess(pid_t pid) {
  ProcSample sample;
  if (pid <= 0) return sample;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream statFile(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return sample;
  // Skips the parenthesis and the space after it: for "12 (a b) S 1" the stream starts at S.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Both fields count clock ticks: 250 user and 50 system ticks at 100 per second make 3 seconds.
  sample.cpuSeconds = static_cast<double>(utime + stime) / tick;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      sample.rssKiB = std::stoll(line.substr(6));
      // Set only once a VmRSS line is found. A zombie has none, so it counts as unreadable
      // although its CPU time was filled in.
      sample.ok = true;
    }
  }
  return sample;
}

ProcSample sampleProcesses(pid_t first, const std::vector<pid_t>& others) {
  ProcSample total = sampleProcess(first);
  for (pid_t pid : others) {
    ProcSample one = sampleProcess(pid);
    // One unreadable process clears ok for the whole sum, even though the others are still added.
    total.ok = total.ok && one.ok;
    total.cpuSeconds += one.cpuSeconds;
    total.rssKiB += one.rssKiB;
  }
  return total;
}

double machineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  // The first line, labelled plain "cpu", sums all cores. Its fields are positional, so idle and
  // iowait must be read to reach those behind them, although the sum leaves them out.
  if (!(stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || label != "cpu") return 0;
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

uint64_t raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    // An unprivileged process may go up to its hard limit. The limit is read again after the
    // attempt, so the return value is right even if the change was refused.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace quorvel::bench
