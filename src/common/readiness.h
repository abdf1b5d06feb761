#pragma once
#include <atomic>

namespace quorvel {

// Whether this process should be sent new members: what a load balancer asks /readyz.
// Each flag has one writer (start-up, the drain, the shared rooms' link as wired by main);
// anyone may read.
struct Readiness {
  std::atomic<bool> listening{false};        // bound, with its TLS identity loaded
  std::atomic<bool> draining{false};         // a stop signal arrived: members are being sent away
  std::atomic<bool> brokerReachable{true};   // stays true when no broker is configured

  bool ready() const {
    return listening.load(std::memory_order_relaxed) && !draining.load(std::memory_order_relaxed) &&
           brokerReachable.load(std::memory_order_relaxed);
  }
};

// The process's one Readiness.
inline Readiness& readiness() {
  static Readiness state;
  return state;
}

}  // namespace quorvel
