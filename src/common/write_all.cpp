#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace quorvel {

int writeAllOrError(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // a descriptor that takes nothing would never take the rest
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void writeAll(int fd, std::string_view text) { (void)writeAllOrError(fd, text); }

}  // namespace quorvel
