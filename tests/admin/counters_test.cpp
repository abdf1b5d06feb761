#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/counters.h"

namespace quorvel::counters {
namespace {

// Counts from threads that have ended stay in the totals, and every thread's own counts add up.
TEST(CountersTest, ThreadsAddUpAndEndedThreadsKeepTheirCounts) {
  const auto before = totals();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) add(messagesReceived);
      add(bytesRelayed, 5);
      addRefusal(403);
      addRefusal(200);
    });
  }
  for (auto& t : threads) t.join();
  std::thread([] { add(messagesReceived); }).join();  // reuses a block of an ended thread
  const auto after = totals();
  EXPECT_EQ(after[messagesReceived] - before[messagesReceived], 4001u);
  EXPECT_EQ(after[bytesRelayed] - before[bytesRelayed], 20u);
  EXPECT_EQ(after[refusalsFirst + 3] - before[refusalsFirst + 3], 4u);
  EXPECT_EQ(after[refusalsOther] - before[refusalsOther], 4u);
}

}  // namespace
}  // namespace quorvel::counters
