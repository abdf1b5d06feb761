#include "connect_phase.h"

#include <cstring>

#include "clock.h"

namespace quorvel::bench {

void ConnectPhase::failed(const Connection& connection, EndReason reason) {
  --inFlight_;
  ++failed_;
  if (firstFailure_.empty()) {
    firstFailure_ = endReasonText(reason);
    if (connection.lastError() != 0) firstFailure_ += std::string(": ") + std::strerror(connection.lastError());
  }
}

double ConnectPhase::run(double timeoutSeconds) {
  active_ = true;
  int64_t start = nowNs();
  int64_t deadline = start + static_cast<int64_t>(timeoutSeconds * 1e9);
  auto total = static_cast<uint32_t>(connections_.size());
  while (opened_ + failed_ < total && nowNs() < deadline) {
    while (next_ < total && inFlight_ < setup_.options.concurrency) {
      uint32_t index = next_++;
      ++inFlight_;
      const in_addr& source = setup_.sources[index % setup_.sources.size()];
      connections_[index]->start(setup_.targetFor(index), source, resource_(index), index);
    }
    setup_.loop.runOnce(5);
  }
  for (auto& connection : connections_) {
    auto state = connection->state();
    if (state != Connection::State::open && state != Connection::State::ended) {
      connection->abort();
      ++failed_;
      if (firstFailure_.empty()) firstFailure_ = "connect phase timed out";
    }
  }
  // Connections never started (time ran out first) count as failed too.
  failed_ += total - next_;
  active_ = false;
  return seconds(nowNs() - start);
}

}  // namespace quorvel::bench
