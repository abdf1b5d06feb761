#include "tlstrust/write_pem.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "common/write_all.h"
#include "tlstrust/pem.h"

namespace quorvel::tlstrust {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string randomSuffix() {
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness a counter still gives each attempt its own name; O_EXCL
    // refuses a clash with another process and the caller tries again.
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

// The temporary file: removed on every way out unless it has been renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Creates a fresh file next to PATH; errno tells why when it fails.
  bool create(const std::string& path, mode_t mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = path + ".tmp-" + randomSuffix();
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        name_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Closes the descriptor; errno tells why when it fails.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void keep() { name_.clear(); }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace

Result<void> writePEM(const std::string& path, std::string_view type, std::string_view der, mode_t mode) {
  const std::string text = encodePem(type, der);
  TempFile tmp;
  if (!tmp.create(path, mode)) return fileError("open", path, lastError());
  if (const int err = writeAllOrError(tmp.fd(), text); err != 0) {
    errno = err;
    return fileError("write", path, lastError());
  }
  if (::fsync(tmp.fd()) != 0) return fileError("write", path, lastError());
  if (!tmp.close()) return fileError("close", path, lastError());
  // Putting the file under its name takes the place of creating it under that name.
  if (::rename(tmp.name().c_str(), path.c_str()) != 0) return fileError("open", path, lastError());
  tmp.keep();

  // Best effort: the rename is durable once the directory is flushed. Some file systems
  // can't flush a directory; the file itself is complete either way.
  if (int dirFd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace quorvel::tlstrust
