#include "server/memory_return.h"

#include <malloc.h>

#include <algorithm>

#include "common/limits.h"

namespace quorvel::server {

bool MemoryReturn::observe(std::size_t peakSinceLast, std::size_t now) {
  peak_ = std::max({peak_, peakSinceLast, now});
  if (peak_ - now < limits::trimAfterDrop || now > peak_ / 2) return false;
  malloc_trim(0);
  peak_ = now;
  return true;
}

}  // namespace quorvel::server
