/*
 * Replays sequences of memory and member counts and checks at which calls a MemoryReturn asks for
 * a trim.
 */
#include "server/memory_return.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/limits.h"

namespace quorvel::server {
namespace {

constexpr std::size_t MiB = 1048576;

// One call of MemoryReturn::observe and whether it should trim.
struct Step {
  std::size_t peak, now, members;
  bool trims;
};

TEST(MemoryReturnTest, TrimsAfterABurstOfUnfinishedConnectionsOrManyMembersLeaving) {
  // Going from 3 * leave to 2 * leave loses enough members but keeps over half the peak, so
  // nothing is trimmed; at leave both conditions hold.
  constexpr std::size_t leave = limits::trimAfterMembersLeave;
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"unfinished burst over, then still falling, then steady",
       {{0, 0, 0, false}, {100 * MiB, 90 * MiB, 0, false}, {90 * MiB, 20 * MiB, 0, true},
        {20 * MiB, 10 * MiB, 0, true}, {10 * MiB, 10 * MiB, 0, false}}},
      {"a small drop is no burst", {{20 * MiB, 20 * MiB, 0, false}, {20 * MiB, 8 * MiB, 0, false}}},
      {"members leaving", {{0, 0, 3 * leave, false}, {0, 0, 2 * leave, false}, {0, 0, leave, true},
                           {0, 0, leave / 2, true}, {0, 0, leave / 2, false}}},
      {"fewer members than the threshold left", {{0, 0, leave - 1, false}, {0, 0, 0, false}}},
      {"members still at more than half their peak", {{0, 0, 4 * leave, false}, {0, 0, 3 * leave, false}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    // Answers depend on earlier calls, so each case starts afresh: a 10 MiB fall trims after a
    // burst, while 12 MiB without one does not.
    MemoryReturn memory;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      EXPECT_EQ(memory.observe(s.peak, s.now, s.members), s.trims) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace quorvel::server
