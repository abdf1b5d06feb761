#pragma once
#include <atomic>

namespace quorvel {

// A one-byte lock for critical sections of a few instructions, where a std::mutex (40 bytes)
// per connection would cost more memory than the data it guards. Works with std::lock_guard.
class SpinLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) {
      }
    }
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace quorvel
