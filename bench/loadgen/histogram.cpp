/*
 * Counts latencies in a fixed array whose bucket width doubles with each power of two. bucketOf
 * and upperBound map in opposite directions and must change together: recording uses the first,
 * while percentiles and the exported buckets turn an index back into a value with the second. The
 * layout is the same for each histogram, so merging adds the arrays index by index.
 */
#include "histogram.h"

#include <algorithm>
#include <bit>

namespace quorvel::bench {
namespace {

constexpr int subBits = 7;
constexpr uint64_t subCount = uint64_t{1} << subBits;

std::size_t bucketOf(uint64_t v) {
  if (v < subCount) return static_cast<std::size_t>(v);
  int exponent = 63 - std::countl_zero(v);  // >= subBits
  int shift = exponent - subBits;
  // For v = 300 the exponent is 8, the shift 1 and the mantissa 150 - 128 = 22, so the index is
  // 128 + 128 + 22 = 278. upperBound(278) gives 301.
  uint64_t mantissa = (v >> shift) - subCount;
  return static_cast<std::size_t>(subCount + static_cast<uint64_t>(shift) * subCount + mantissa);
}

// The largest value that falls into bucket i.
uint64_t upperBound(std::size_t i) {
  if (i < subCount) return i;
  uint64_t shift = (i - subCount) / subCount;
  uint64_t mantissa = (i - subCount) % subCount + subCount;
  return ((mantissa + 1) << shift) - 1;
}

}  // namespace

// The largest shift is 56, so the highest index is 128 + 56 * 128 + 127 = 7423, the last of these
// 7424 slots.
LatencyHistogram::LatencyHistogram() : counts_(subCount * (64 - subBits + 1), 0) {}

void LatencyHistogram::record(int64_t ns) {
  // A negative duration counts as 0.
  uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  ++counts_[bucketOf(v)];
  ++count_;
  max_ = std::max<int64_t>(max_, static_cast<int64_t>(v));
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::vector<std::pair<int64_t, uint64_t>> LatencyHistogram::buckets() const {
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (std::size_t i = 0; i < counts_.size(); ++i)
    if (counts_[i] != 0) out.emplace_back(static_cast<int64_t>(upperBound(i)), counts_[i]);
  return out;
}

int64_t LatencyHistogram::percentile(double percent) const {
  if (count_ == 0) return 0;
  auto rank = static_cast<uint64_t>(percent / 100.0 * static_cast<double>(count_));
  // At 100 percent the rank equals count_, one past the last sample.
  if (rank >= count_) rank = count_ - 1;
  uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    // The bucket's bound can lie above the largest sample, so the result is capped at the exact
    // maximum.
    if (seen > rank) return std::min<int64_t>(static_cast<int64_t>(upperBound(i)), max_);
  }
  return max_;
}

}  // namespace quorvel::bench
