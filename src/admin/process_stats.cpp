/*
 * Reads the process figures afresh at each call, from /proc and a few system calls.
 * readProcessStats() reads the stat line once and picks values from it by their proc(5) field
 * number. Each result is set only when everything it is computed from could be read, so one
 * failure leaves the others intact.
 */
#include "admin/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::admin {
namespace {

// A file that cannot be opened reads as empty text, which the callers turn into missing values.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fields of /proc/self/stat after the command name, which may hold spaces and
// parentheses itself: fields[0] is field 3 (the state) of proc(5).
std::vector<std::string> statFields() {
  std::string stat = readFile("/proc/self/stat");
  // The last parenthesis ends the name: "7 (a) b) S 1" leaves "S" and "1".
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<double> field(const std::vector<std::string>& fields, std::size_t number) {
  // Field 14 is at index 11. The lower bound is tested first because number - 3 is unsigned and
  // would wrap.
  if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
  return std::strtod(fields[number - 3].c_str(), nullptr);
}

std::optional<double> bootTimeSeconds() {
  std::istringstream stat(readFile("/proc/stat"));
  for (std::string line; std::getline(stat, line);)
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return std::nullopt;
}

std::optional<double> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats stats;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::vector<std::string> fields = statFields();
  auto user = field(fields, 14), system = field(fields, 15);
  // At 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
  if (user && system && ticks > 0) stats.cpuSeconds = (*user + *system) / ticks;
  auto boot = bootTimeSeconds();
  // The start field counts ticks since boot, so the boot time is added to reach the epoch.
  if (auto start = field(fields, 22); start && boot && ticks > 0) stats.startTimeSeconds = *boot + *start / ticks;
  stats.virtualBytes = field(fields, 23);
  if (auto pages = field(fields, 24); pages && pageSize > 0) stats.residentBytes = *pages * pageSize;
  stats.openFds = openDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.maxFds = static_cast<double>(limit.rlim_cur);
  return stats;
}

}  // namespace quorvel::admin
