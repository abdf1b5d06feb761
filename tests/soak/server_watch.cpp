/*
 * Reads a process's open descriptor count and resident memory from Linux's /proc, and formats KiB
 * as MiB text.
 */
#include "soak/server_watch.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace quorvel::soak {

ProcFigures sampleProcess(pid_t pid) {
  ProcFigures figures;
  std::string base = "/proc/" + std::to_string(pid);
  auto closeDir = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(closeDir)> dir(::opendir((base + "/fd").c_str()), closeDir);
  if (!dir) return figures;
  while (dirent* entry = ::readdir(dir.get())) {
    // Skips "." and "..", which aren't descriptors.
    if (entry->d_name[0] != '.') ++figures.descriptors;
  }
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // The label has six characters; stoll skips the blanks and stops at the unit, so "VmRSS:
      // 2048 kB" gives 2048.
      figures.rssKiB = std::stoll(line.substr(6));
      // Set only here, so a missing VmRSS line doesn't pass for a reading.
      figures.ok = true;
    }
  }
  return figures;
}

std::string mebibytes(std::int64_t kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

}  // namespace quorvel::soak
