#include "common/counters.h"

#include <deque>
#include <mutex>
#include <vector>

namespace quorvel::counters {
namespace {

struct BlockList {
  std::mutex mu;
  std::deque<Block> blocks;  // a deque never moves what it holds
  std::vector<Block*> free;  // blocks of threads that ended
};

BlockList& blockList() {
  static BlockList* list = new BlockList;  // outlives every thread, even at exit
  return *list;
}

// Gives the thread's block back when the thread ends.
struct ThreadRelease {
  ~ThreadRelease() {
    if (threadBlock == nullptr) return;
    BlockList& list = blockList();
    std::lock_guard lock(list.mu);
    list.free.push_back(threadBlock);
    threadBlock = nullptr;
  }
};

}  // namespace

Block& acquireThreadBlock() {
  thread_local ThreadRelease release;
  BlockList& list = blockList();
  std::lock_guard lock(list.mu);
  if (!list.free.empty()) {
    threadBlock = list.free.back();
    list.free.pop_back();
  } else {
    threadBlock = &list.blocks.emplace_back();
  }
  return *threadBlock;
}

std::array<std::uint64_t, counterCount> totals() {
  std::array<std::uint64_t, counterCount> sums{};
  BlockList& list = blockList();
  std::lock_guard lock(list.mu);
  for (Counter closing : {plainClosed, tlsClosed})
    for (Block& block : list.blocks) sums[closing] += block.values[closing].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < counterCount; ++i) {
    if (i == plainClosed || i == tlsClosed) continue;
    for (Block& block : list.blocks) sums[i] += block.values[i].load(std::memory_order_relaxed);
  }
  return sums;
}

}  // namespace quorvel::counters
