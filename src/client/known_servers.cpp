/*
 * Keeps server fingerprints in a text file that is read and parsed again on each call, with
 * nothing cached. lookup() takes no lock. remember() reads the file again under its lock, because
 * another process may have added a line since the caller's lookup, then writes the next version to
 * a temporary file that rename() puts in place. A reader therefore finds the old content or the
 * new, not a half-written mix.
 */
#include "client/known_servers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/write_all.h"

namespace quorvel::client {
namespace {

// Reads errno, so it must run right after the failed call, before another call can change it.
std::error_code lastError() { return std::error_code(errno, std::system_category()); }

// A descriptor closed at the end of its scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting whether closing worked (it can reveal a failed write).
  bool close() {
    // Forgets the descriptor before closing it, so the destructor cannot close the same number
    // again, which might by then belong to another open file.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The whole file; "" when it doesn't exist.
Result<std::string> readWhole(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file counts as empty, so the first remember() starts from nothing; other open
    // failures are reported.
    if (errno == ENOENT) return std::string();
    return fileError("open", path, lastError());
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, lastError());
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string directoryOf(const std::string& path) {
  // "/a/known_servers" gives "/a", "/known_servers" gives "/" (the slash itself is kept), and a
  // bare "known_servers" gives ".".
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::optional<KnownServer> findKnownServer(std::string_view content, std::string_view key) {
  std::size_t lineNumber = 0;
  while (!content.empty()) {
    ++lineNumber;
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // A last line without a line feed is still examined: find() gives npos, substr() takes all
    // that is left, and the whole rest is removed, which ends the loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    // The key is compared whole, so "host:443" does not match a line for "host:4433".
    if (space == std::string_view::npos || line.substr(0, space) != key) continue;
    std::string_view fingerprint = line.substr(space + 1);
    while (!fingerprint.empty() && fingerprint.front() == ' ') fingerprint.remove_prefix(1);
    fingerprint = fingerprint.substr(0, fingerprint.find(' '));
    // A malformed line for this key does not end the search; a later line may still match.
    if (!fingerprint.starts_with("SHA256:")) continue;
    return KnownServer{std::string(fingerprint), lineNumber};
  }
  return std::nullopt;
}

std::string knownServerLine(std::string_view key, std::string_view fingerprint) {
  return std::string(key) + " " + std::string(fingerprint) + "\n";
}

Result<KnownServers> KnownServers::open(const tlstrust::EnvLookup& env) {
  Result<std::string> dir = tlstrust::identityDir(env);
  if (!dir) return dir.error();
  return KnownServers(*dir + "/known_servers");
}

Result<std::optional<KnownServer>> KnownServers::lookup(std::string_view key) const {
  Result<std::string> content = readWhole(path_);
  if (!content) return content.error();
  return findKnownServer(*content, key);
}

Result<void> KnownServers::remember(std::string_view key, std::string_view fingerprint) const {
  // The lock file outlives every writer; the file itself is replaced by each rename, so
  // a lock on it would guard nothing.
  const std::string lockPath = path_ + ".lock";
  FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fileError("open", lockPath, lastError());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fileError("lock", lockPath, lastError());
  }
  // The lock is released when `lock` closes, on every way out.

  Result<std::string> content = readWhole(path_);
  // Stops here on a read error: going on would replace the file with the new line alone and lose
  // the others.
  if (!content) return content.error();
  if (std::optional<KnownServer> known = findKnownServer(*content, key); known && known->fingerprint == fingerprint)
    return {};
  // Without this, a file whose last line has no line feed would have the new entry glued onto that
  // line.
  if (!content->empty() && content->back() != '\n') *content += '\n';
  *content += knownServerLine(key, fingerprint);

  // Beside the real file, so that the rename stays within one file system, where it is atomic.
  const std::string temporary = path_ + ".tmp." + std::to_string(::getpid());
  {
    FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) return fileError("open", temporary, lastError());
    ::fchmod(out.get(), 0600);  // whatever the umask left
    // Starts as success; each later step runs only while it still is, so the first error is the
    // one returned.
    Result<void> written;
    if (const int err = writeAllOrError(out.get(), *content); err != 0)
      written = fileError("write", temporary, std::error_code(err, std::system_category()));
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (written && ::fsync(out.get()) != 0) written = fileError("sync", temporary, lastError());
    if (written && !out.close()) written = fileError("close", temporary, lastError());
    if (!written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    // The error is built before unlink(), which may overwrite errno.
    Error failed = fileError("rename", temporary, lastError());
    ::unlink(temporary.c_str());
    return failed;
  }
  // The rename itself lasts once the directory is on disk too.
  FileDescriptor dir(::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported, as the new file is already in place.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace quorvel::client
