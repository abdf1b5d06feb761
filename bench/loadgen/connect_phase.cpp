/*
 * Opens a set of connections while limiting both how many connects are in flight and, if asked,
 * how many start per second. Each pump() first starts the retries that are due, then new
 * connections in index order. The scenario reports outcomes back through opened() and failed(),
 * which free a place for the next connect. Every connection ends up counted once as opened or
 * failed, and a refused one that waits for its retry is counted as neither, which keeps pump()
 * from reporting the end too early.
 */
#include "connect_phase.h"

#include <cstring>

#include "clock.h"

namespace quorvel::bench {

ConnectPhase::ConnectPhase(Setup& setup, std::vector<std::unique_ptr<Connection>>& connections, ResourceFor resource,
                           ConnectPacing pacing, SourceFor source)
    : setup_(setup),
      connections_(connections),
      resource_(std::move(resource)),
      pacing_(pacing),
      source_(std::move(source)) {}

void ConnectPhase::report(Report& report) const {
  report.set("connected", opened_);
  report.set("connect_failures", failed_);
  if (!firstFailure_.empty()) report.set("first_connect_failure", firstFailure_);
}

void ConnectPhase::failed(const Connection& connection, EndReason reason) {
  --inFlight_;
  std::string why = endReasonText(reason);
  if (connection.lastError() != 0) why += std::string(": ") + std::strerror(connection.lastError());
  const uint32_t index = connection.id() - pacing_.firstId;
  // With refusedRetries at 2, the first two refusals of a connection are queued and the third
  // counts as a failure.
  if (reason == EndReason::upgradeRefused && index < retried_.size() && retried_[index] < pacing_.refusedRetries) {
    ++retried_[index];
    ++refused_;
    if (firstRefusal_.empty()) firstRefusal_ = why;
    // The delay is the same for all, so appending keeps the list in order of due time.
    retries_.push_back({nowNs() + pacing_.retryDelayNs, index});
    return;
  }
  ++failed_;
  if (firstFailure_.empty()) firstFailure_ = why;
}

void ConnectPhase::begin() {
  active_ = true;
  startNs_ = nowNs();
  if (pacing_.refusedRetries > 0) retried_.assign(connections_.size(), 0);
}

double ConnectPhase::elapsedSeconds() const { return seconds(nowNs() - startNs_); }

void ConnectPhase::startConnection(uint32_t index) {
  const uint32_t id = pacing_.firstId + index;
  // Counted before start(), which can fail at once and lead back into failed(), where the count is
  // lowered.
  ++inFlight_;
  const in_addr source = source_ ? source_(id) : setup_.sources[index % setup_.sources.size()];
  connections_[index]->start(setup_.targetFor(id), source, resource_(id), id);
}

bool ConnectPhase::pump() {
  const auto total = static_cast<uint32_t>(connections_.size());
  const int64_t now = nowNs();
  std::size_t due = 0;
  // Stops at the first retry that is not yet due, which the ordering allows.
  while (due < retries_.size() && retries_[due].dueNs <= now && inFlight_ < setup_.options.concurrency) {
    startConnection(retries_[due++].index);
  }
  retries_.erase(retries_.begin(), retries_.begin() + static_cast<std::ptrdiff_t>(due));
  uint64_t allowed = total;
  // The 1 lets the first connect start at once: at 100 per second, 26 may have started after 0.25
  // s.
  if (pacing_.perSecond > 0) allowed = static_cast<uint64_t>(pacing_.perSecond * seconds(now - startNs_)) + 1;
  while (next_ < total && inFlight_ < setup_.options.concurrency && next_ < allowed) startConnection(next_++);
  return opened_ + failed_ == total;
}

double ConnectPhase::run(double timeoutSeconds) {
  begin();
  const int64_t deadline = startNs_ + static_cast<int64_t>(timeoutSeconds * 1e9);
  while (!pump() && nowNs() < deadline) setup_.loop.runOnce(5);
  const auto total = static_cast<uint32_t>(connections_.size());
  for (auto& connection : connections_) {
    const wire::Phase phase = connection->phase();
    if (phase != wire::Phase::open && phase != wire::Phase::ended && phase != wire::Phase::idle) {
      connection->abort();
      ++failed_;
      if (firstFailure_.empty()) firstFailure_ = "connect phase timed out";
    }
  }
  // Connections never started (time ran out first) or waiting to try again count as failed too.
  failed_ += total - next_ + static_cast<uint32_t>(retries_.size());
  retries_.clear();
  active_ = false;
  return elapsedSeconds();
}

}  // namespace quorvel::bench
