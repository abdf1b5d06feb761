/*
 * Keeps one certificate pair in memory and swaps it when its files get a newer modification time.
 * A failed check or load leaves the old pair in service, so a half-finished renewal doesn't stop
 * the server.
 */
#include "tlstrust/reloader.h"

#include <cerrno>
#include <optional>
#include <sys/stat.h>

#include "tlstrust/key_pair.h"

namespace quorvel::tlstrust {

Result<FileTime> newest(const std::vector<std::string>& paths) {
  FileTime latest;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, {errno, std::generic_category()});
    const FileTime t{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
    // Seconds are compared before nanoseconds, so {5, 900} is earlier than {6, 0}.
    if (t > latest) latest = t;
  }
  return latest;
}

Reloader::Reloader(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

Result<std::shared_ptr<const ServerCertificate>> Reloader::get() {
  std::lock_guard lock(mu_);
  std::optional<Error> failure;
  auto time = newest({certFile_, keyFile_});
  if (!time) {
    failure = time.error();
  } else if (!cert_ || *time > modTime_) {
    // The time was taken before this read, so a file changed in between looks newer at the next
    // call. A failed load leaves modTime_ alone and is tried again.
    if (auto loaded = loadKeyPair(certFile_, keyFile_)) {
      cert_ = std::move(*loaded);
      modTime_ = *time;
    } else {
      failure = loaded.error();
    }
  }
  if (cert_) return cert_;
  return *failure;
}

}  // namespace quorvel::tlstrust
