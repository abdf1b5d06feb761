/*
 * Feeds load readings to a LoopBalance and checks what each one makes it decide: stay, release a
 * loop to its own thread, or carry it again. The checks of a case go in order to one balance,
 * because a decision depends on earlier readings as well as the current one. Which loops have a
 * thread is an input from the tables too; no real loop or thread moves here.
 */
#include "server/loop_balance.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace quorvel::server {
namespace {

using Kind = LoopBalance::Step::Kind;

struct Check {
  std::vector<double> busy;
  // own[i] is true while loop i has its own thread; loop 0 is false in every case.
  std::vector<bool> own;
  Kind expected;
  // Compared only when a move is expected, so rows that stay leave it out.
  std::size_t loop = 0;
};

struct Case {
  const char* name;
  std::vector<Check> checks;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LoopBalanceTest : public ::testing::TestWithParam<Case> {};

TEST_P(LoopBalanceTest, Decides) {
  // Two checks running above 0.85 release a loop, and three quiet ones carry it again: 0.2 + 0.2 =
  // 0.4 is under 0.5 and counts as quiet, while 0.3 + 0.3 = 0.6 does not.
  LoopBalance balance(0.85, 0.5, 3, 2);
  int n = 0;
  for (const Check& check : GetParam().checks) {
    LoopBalance::Step step = balance.next(check.busy, check.own);
    EXPECT_EQ(step.kind, check.expected) << "check " << n;
    if (check.expected != Kind::stay) {
      EXPECT_EQ(step.loop, check.loop) << "check " << n;
    }
    ++n;
  }
}

const std::vector<bool> carried2{false, false};
const std::vector<bool> own2{false, true};

// The case name becomes part of the test name, so it must be unique here and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoopBalanceTest,
    ::testing::Values(
        Case{"BusyFirstThreadGetsHelp",
             {{{0.5, 0}, carried2, Kind::stay}, {{0.9, 0}, carried2, Kind::stay}, {{0.9, 0}, carried2, Kind::release, 1}}},
        Case{"ABurstOfOneCheckIsNoLoad",
             {{{0.9, 0}, carried2, Kind::stay}, {{0.6, 0}, carried2, Kind::stay}, {{0.9, 0}, carried2, Kind::stay},
              {{0.6, 0}, carried2, Kind::stay}}},
        Case{"QuietLoadIsCarriedAgainOnlyAfterEnoughChecks",
             {{{0.2, 0.2}, own2, Kind::stay}, {{0.2, 0.2}, own2, Kind::stay}, {{0.2, 0.2}, own2, Kind::carry, 1}}},
        Case{"OneBusyCheckStartsTheCountAgain",
             {{{0.2, 0.2}, own2, Kind::stay},
              {{0.2, 0.2}, own2, Kind::stay},
              {{0.4, 0.4}, own2, Kind::stay},
              {{0.2, 0.2}, own2, Kind::stay},
              {{0.2, 0.2}, own2, Kind::stay},
              {{0.2, 0.2}, own2, Kind::carry, 1}}},
        // Together they would sit close to the point of release: carrying would flap.
        Case{"ModerateLoadKeepsBothThreads",
             {{{0.3, 0.3}, own2, Kind::stay}, {{0.3, 0.3}, own2, Kind::stay}, {{0.3, 0.3}, own2, Kind::stay},
              {{0.3, 0.3}, own2, Kind::stay}}},
        Case{"NothingToReleaseWhenEveryLoopHasAThread", {{{1.0, 1.0}, own2, Kind::stay}}},
        Case{"OneLoopNeverMoves", {{{1.0}, {false}, Kind::stay}, {{0.0}, {false}, Kind::stay}}},
        Case{"ThreadsAreGivenInOrderAndTakenBackInReverse",
             {{{0.9, 0, 0, 0}, {false, false, false, false}, Kind::stay},
              {{0.9, 0, 0, 0}, {false, false, false, false}, Kind::release, 1},
              {{0.9, 0.5, 0, 0}, {false, true, false, false}, Kind::stay},
              {{0.9, 0.5, 0, 0}, {false, true, false, false}, Kind::release, 2},
              {{0.1, 0.1, 0.1, 0}, {false, true, true, false}, Kind::stay},
              {{0.1, 0.1, 0.1, 0}, {false, true, true, false}, Kind::stay},
              {{0.1, 0.1, 0.1, 0}, {false, true, true, false}, Kind::carry, 2}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::server
