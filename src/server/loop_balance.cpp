#include "server/loop_balance.h"

namespace quorvel::server {

LoopBalance::Step LoopBalance::next(const std::vector<double>& busy, const std::vector<bool>& own) {
  std::size_t firstCarried = 0;  // 0: none
  std::size_t lastOwn = 0;       // 0: none
  for (std::size_t i = 1; i < own.size(); ++i) {
    if (!own[i] && firstCarried == 0) firstCarried = i;
    if (own[i]) lastOwn = i;
  }
  // A burst of one interval is not load: at chat rates the first thread passes the mark for
  // 50 ms now and then, and a loop released for it would stay released.
  bool busyFirst = !busy.empty() && busy[0] > releaseAbove_;
  busySweeps_ = busyFirst ? busySweeps_ + 1 : 0;
  if (firstCarried != 0 && busyFirst) {
    quietSweeps_ = 0;
    if (busySweeps_ < releaseAfter_) return {};
    busySweeps_ = 0;
    return {Step::Kind::release, firstCarried};
  }
  if (lastOwn == 0 || lastOwn >= busy.size()) {
    quietSweeps_ = 0;
    return {};
  }
  // Carrying it again must leave the first thread well below the point of release, or
  // the two would take turns.
  if (busy[0] + busy[lastOwn] >= carryBelow_) {
    quietSweeps_ = 0;
    return {};
  }
  if (++quietSweeps_ < carryAfter_) return {};
  quietSweeps_ = 0;
  return {Step::Kind::carry, lastOwn};
}

}  // namespace quorvel::server
