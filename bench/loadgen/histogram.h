#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::bench {

// Log-linear latency histogram in nanoseconds: 128 buckets per power of two, so a
// reported percentile is within 0.8 % of the true sample. Recording never fails or
// allocates; the maximum is kept exactly.
class LatencyHistogram {
 public:
  LatencyHistogram();
  void record(int64_t ns);
  void merge(const LatencyHistogram& other);
  // The smallest bucket bound below which `percent` of the samples lie (0 when empty).
  int64_t percentile(double percent) const;
  int64_t max() const { return max_; }
  uint64_t count() const { return count_; }
  // The buckets that hold samples, as (largest value of the bucket, count), in order: what
  // another process needs to merge this histogram into its own (by bound).
  std::vector<std::pair<int64_t, uint64_t>> buckets() const;

 private:
  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  int64_t max_ = 0;
};

}  // namespace quorvel::bench
