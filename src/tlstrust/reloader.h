#pragma once
// The owner of the operator's current certificate pair, re-read when its files change.
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "tlstrust/certificate.h"

namespace quorvel::tlstrust {

// A modification time with the file system's nanosecond precision.
struct FileTime {
  int64_t seconds = INT64_MIN;  // the default is earlier than any file's time
  int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// The latest modification time of the files PATHS name (symbolic links followed), starting
// from the earliest time. Fails at the first path whose status can't be read with
// "stat PATH: reason"; later paths are then not examined.
Result<FileTime> newest(const std::vector<std::string>& paths);

class Reloader {
 public:
  // Holds no pair until the first successful get(). Paths are used as given, so a relative
  // path resolves against the working directory at each use.
  Reloader(std::string certFile, std::string keyFile);
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // The current pair. Under mu_: when both files' status can be read and their newest time
  // is strictly later than the held pair's (or no pair is held), re-reads both files with
  // loadKeyPair; a successful load replaces the pair. A held pair is returned whatever
  // went wrong; without one the failure of newest() or of the load is returned. Never
  // holds mu_ while the caller uses the pair. Thread-safe.
  Result<std::shared_ptr<const ServerCertificate>> get();

 private:
  const std::string certFile_;
  const std::string keyFile_;
  std::mutex mu_;
  std::shared_ptr<const ServerCertificate> cert_;  // guarded by mu_
  FileTime modTime_;                               // guarded by mu_
};

}  // namespace quorvel::tlstrust
