#pragma once
#include <cstddef>
#include <vector>

#include "common/limits.h"

namespace quorvel::server {

// When one more event loop should get a thread of its own, or the last one should be
// carried again by the first loop's thread (server/loop_carrier.h). Fed at every check with
// how busy each thread was: the fraction of a core it used since the previous one.
class LoopBalance {
 public:
  struct Step {
    enum class Kind { stay, release, carry } kind = Kind::stay;
    std::size_t loop = 0;
  };

  LoopBalance(double releaseAbove = limits::loopReleaseAbove, double carryBelow = limits::loopCarryBelow,
              int carryAfter = limits::loopCarryAfterChecks, int releaseAfter = limits::loopReleaseAfterChecks)
      : releaseAbove_(releaseAbove), carryBelow_(carryBelow), carryAfter_(carryAfter), releaseAfter_(releaseAfter) {}

  // `busy[i]` is loop i's thread (busy[0] the first thread, which also carries every loop
  // without a thread of its own); `own[i]` says whether loop i has a thread of its own.
  // Loops get their threads in index order and give them back in reverse.
  Step next(const std::vector<double>& busy, const std::vector<bool>& own);

 private:
  double releaseAbove_;
  double carryBelow_;
  int carryAfter_;
  int releaseAfter_;
  int quietSweeps_ = 0;
  int busySweeps_ = 0;
};

}  // namespace quorvel::server
