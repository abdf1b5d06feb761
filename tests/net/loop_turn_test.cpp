// What runs when on a loop, stepped by hand: the test plays the reading wait's completion
// (beginReading / endReading), so the order shows without sockets or timing.
#include "net/loop_turn.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/asio_path.h"

namespace quorvel::net {
namespace {

// Records its runs; may defer one more piece of work into the same end.
class Work final : public AfterReadyEvents {
 public:
  Work(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void afterReadyEvents(bool lastReady) override {
    log_.push_back(name_ + (lastReady ? "" : " (not last)"));
    if (then_ != nullptr) {
      EXPECT_TRUE(thenTurn_->deferToEndOfReading(*std::exchange(then_, nullptr)));
    }
  }
  void thenDefer(LoopTurn& turn, AfterReadyEvents& next) {
    thenTurn_ = &turn;
    then_ = &next;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  LoopTurn* thenTurn_ = nullptr;
  AfterReadyEvents* then_ = nullptr;
};

TEST(LoopTurnTest, WorkDeferredInAReadingRunsAtItsEndInOrderAndNowhereElse) {
  boost::asio::io_context loop(1);
  LoopTurn& turn = LoopTurn::of(loop);
  EXPECT_EQ(&turn, &LoopTurn::of(loop)) << "one turn per loop";
  std::vector<std::string> log;
  Work a("a", log), b("b", log), c("c", log);
  EXPECT_FALSE(turn.deferToEndOfReading(a)) << "outside a reading the caller posts";

  ASSERT_TRUE(turn.beginReading());
  EXPECT_FALSE(turn.beginReading()) << "one reading at a time";
  a.thenDefer(turn, c);
  EXPECT_TRUE(turn.deferToEndOfReading(a));
  EXPECT_TRUE(turn.deferToEndOfReading(b));
  EXPECT_TRUE(log.empty()) << "nothing runs before the reading ends";
  turn.endReading();
  // Nothing is queued on the loop: the work runs now where the turn can tell (the internals).
  std::string last = usesAsioInternals() ? "" : " (not last)";
  EXPECT_EQ(log, (std::vector<std::string>{"a" + last, "b" + last, "c" + last}));
  EXPECT_FALSE(turn.deferToEndOfReading(a)) << "the reading is over";
  // Behind other ready events the work is told to post: AsioInternalsDeferTest, with real
  // readings, since only the loop puts handlers ahead of its next poll.
}

// A carried loop's turn forwards to its carrier's: the readings of both loops defer into one
// end, whichever loop's reading it is; once the loop is released, the turns are apart again.
TEST(LoopTurnTest, ACarriedLoopsTurnIsItsCarriers) {
  boost::asio::io_context first(1), carried(1);
  LoopTurn& carrier = LoopTurn::of(first);
  LoopTurn& turn = LoopTurn::of(carried);
  std::vector<std::string> log;
  Work own("carried loop's work", log), carriers("carrier's work", log);
  turn.carriedBy(&carrier);

  ASSERT_TRUE(turn.beginReading());  // a reading of the carried loop
  EXPECT_FALSE(carrier.beginReading()) << "the carrier's reading is the same one";
  EXPECT_TRUE(carrier.deferToEndOfReading(carriers));
  EXPECT_TRUE(turn.deferToEndOfReading(own));
  turn.endReading();
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("carrier's work", 0), 0u);
  EXPECT_EQ(log[1].rfind("carried loop's work", 0), 0u);

  log.clear();
  ASSERT_TRUE(carrier.beginReading());  // a reading of the carrier's own
  EXPECT_TRUE(turn.deferToEndOfReading(own));
  carrier.endReading();
  EXPECT_EQ(log.size(), 1u);

  turn.carriedBy(nullptr);
  ASSERT_TRUE(carrier.beginReading());
  EXPECT_FALSE(turn.deferToEndOfReading(own)) << "released, the loop's turn is its own again";
  ASSERT_TRUE(turn.beginReading()) << "and may read while the carrier does";
  turn.endReading();
  carrier.endReading();
}

}  // namespace
}  // namespace quorvel::net
