#include "server/memory_return.h"

#include <malloc.h>

#include <algorithm>

#include "common/limits.h"

namespace quorvel::server {

bool MemoryReturn::observe(std::size_t peakSinceLast, std::size_t now) {
  peak_ = std::max({peak_, peakSinceLast, now});
  const bool burstOver = peak_ - now >= limits::trimAfterDrop && now <= peak_ / 2;
  const bool stillFalling = following_ && now < last_;
  last_ = now;
  following_ = burstOver || stillFalling;
  if (!following_) return false;
  malloc_trim(0);
  peak_ = now;
  return true;
}

}  // namespace quorvel::server
