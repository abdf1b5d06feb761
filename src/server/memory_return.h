#pragma once
#include <cstddef>

namespace quorvel::server {

// Hands freed heap memory back to the system after a burst of unfinished connections has
// ended, or after many relay members have left. glibc keeps what they freed inside its
// arenas (and raises its mmap threshold after the first large free, so big head buffers land
// there too); only malloc_trim gives it back. Trimming walks every arena, so it runs only
// when a burst is over: never on the relay path and never while connections keep coming.
class MemoryReturn {
 public:
  // Called regularly from one thread with the peak and the present memory charged to
  // unfinished connections since the previous call, and the relay's members now. Trims when
  // the charge has fallen far from its peak (limits::trimAfterDrop) or the members have
  // (limits::trimAfterMembersLeave), each to half or less, and again at each call after that
  // while either goes on falling (the last connections of a burst end a little later).
  // Returns whether it trimmed.
  bool observe(std::size_t peakSinceLast, std::size_t now, std::size_t members);

 private:
  std::size_t peak_ = 0;
  std::size_t last_ = 0;
  std::size_t memberPeak_ = 0;
  std::size_t lastMembers_ = 0;
  bool following_ = false;
};

// glibc keeps a few freed chunks of each small size per thread (its tcache), counted as in
// use. After a burst they are scattered over the burst's pages and keep each of them resident,
// so a trim cannot return those pages. A thread that is to be compacted later first sets aside
// a spare chunk for each place in its cache, while its heap is still compact; compacting swaps
// the cached chunks for the spares, returns the cached ones to the heap, and takes the spares
// back, leaving the cache empty. Both run on the thread whose cache they mean.
void reserveThreadCacheSpares();
void compactThreadCache();

}  // namespace quorvel::server