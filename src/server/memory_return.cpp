#include "server/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "common/limits.h"

namespace quorvel::server {

bool MemoryReturn::observe(std::size_t peakSinceLast, std::size_t now, std::size_t members) {
  peak_ = std::max({peak_, peakSinceLast, now});
  memberPeak_ = std::max(memberPeak_, members);
  const bool burstOver = peak_ - now >= limits::trimAfterDrop && now <= peak_ / 2;
  const bool membersLeft = memberPeak_ - members >= limits::trimAfterMembersLeave && members <= memberPeak_ / 2;
  const bool stillFalling = following_ && (now < last_ || members < lastMembers_);
  last_ = now;
  lastMembers_ = members;
  following_ = burstOver || membersLeft || stillFalling;
  if (!following_) return false;
  malloc_trim(0);
  peak_ = now;
  memberPeak_ = members;
  return true;
}

namespace {

// glibc's defaults: 64 cached sizes, 16 bytes apart from the smallest chunk, 7 chunks each.
constexpr std::size_t cachedSizes = 64;
constexpr std::size_t cachedPerSize = 7;
constexpr std::size_t requestSize(std::size_t bin) { return 24 + 16 * bin; }

using Chunks = std::array<void*, cachedSizes * cachedPerSize>;

// Allocation goes to the cache first, so this empties it (and then takes from the heap).
void takeEveryCachedSize(Chunks& chunks) {
  for (std::size_t bin = 0; bin < cachedSizes; ++bin)
    for (std::size_t i = 0; i < cachedPerSize; ++i) chunks[bin * cachedPerSize + i] = std::malloc(requestSize(bin));
}

// Freeing goes to the cache while it has room, then to the heap.
void freeAll(const Chunks& chunks) {
  for (void* chunk : chunks) std::free(chunk);
}

// A thread that ends (a loop's thread in tests) gives its spares back.
struct Spares {
  Chunks chunks{};
  Spares() = default;
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;
  ~Spares() { freeAll(chunks); }
};

thread_local std::unique_ptr<Spares> spares;

}  // namespace

void reserveThreadCacheSpares() {
  if (spares) return;
  spares = std::make_unique<Spares>();
  takeEveryCachedSize(spares->chunks);
}

void compactThreadCache() {
  if (!spares) return;
  Chunks cached{};
  takeEveryCachedSize(cached);
  freeAll(spares->chunks);  // the cache is full of spares now
  freeAll(cached);          // so these go back to the heap
  takeEveryCachedSize(spares->chunks);
}

}  // namespace quorvel::server
