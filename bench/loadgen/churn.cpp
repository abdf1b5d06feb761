// churn: connections that come and go: connect, (TLS,) upgrade into a room, send one
// message with a close frame behind it, wait for the server to close. Members that stay
// in the room check that every churner's message arrived.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "connect_phase.h"
#include "histogram.h"
#include "payload.h"
#include "cpu_watch.h"
#include "scenario.h"

namespace quorvel::bench {
namespace {

constexpr uint32_t slotIdBase = 0x800000;  // observers have ids below, cycle slots above

// A place for one connection at a time, reused cycle after cycle. The closing flag is set once the
// connection opened and began to close, which lets onEnd tell a finished cycle from a broken one.
struct Slot {
  std::unique_ptr<Connection> connection;
  uint32_t cycle = 0;
  bool closing = false;
};

// Handles the events of both observers and churners and tells them apart by connection id. The
// callbacks arrive from within start() or the loop turns that run() makes, so the counters need no
// lock.
class Churn final : public ConnectionHandler {
 public:
  explicit Churn(Setup& setup) : setup_(setup), options_(setup.options) {}
  Result<Report> run();

  void onOpen(Connection& connection) override;
  void onEnd(Connection& connection, EndReason reason) override;
  void onMessage(Connection& connection, std::string_view payload, int64_t now) override;

 private:
  void startCycle(uint32_t slotIndex);

  Setup& setup_;
  const Options& options_;
  std::unique_ptr<ConnectPhase> phase_;
  std::vector<std::unique_ptr<Connection>> observers_;
  std::vector<bool> observerOpen_;
  std::vector<Slot> slots_;
  // Slots whose cycle has ended, filled by onEnd and emptied by run() after each loop turn.
  std::vector<uint32_t> restart_;
  std::string body_;
  LatencyHistogram cycleTime_, latency_;
  uint32_t nextCycle_ = 0;
  uint64_t sent_ = 0, completed_ = 0, failed_ = 0, observed_ = 0, badMessages_ = 0, observerDrops_ = 0;
  int64_t lastCompleteNs_ = 0, lastObservedNs_ = 0;
  std::string firstFailure_;
};

// The slot is reset before start() because a connect that fails at once calls onEnd from inside
// it. The cycle number makes each alias unique and picks the source address in turn. Cycle 1000 in
// slot 3, for example, has the alias k1000 and the connection id 0x800003.
void Churn::startCycle(uint32_t slotIndex) {
  Slot& slot = slots_[slotIndex];
  slot.cycle = nextCycle_++;
  slot.closing = false;
  const in_addr& source = setup_.sources[slot.cycle % setup_.sources.size()];
  slot.connection->start(setup_.target, source, "/ws?room=churn&alias=k" + std::to_string(slot.cycle),
                         slotIdBase + slotIndex);
}

void Churn::onOpen(Connection& connection) {
  if (connection.id() < slotIdBase) {
    observerOpen_[connection.id()] = true;
    phase_->opened();
    return;
  }
  Slot& slot = slots_[connection.id() - slotIdBase];
  // Set before the close goes out, since onEnd counts an ending as a completed cycle only with
  // this flag.
  slot.closing = true;
  if (options_.rawTls) {
    connection.closeTls();
    return;
  }
  // Writes the header over the start of the shared buffer; the filler behind it stays from run().
  // The cycle number travels as the sender so that onMessage can compare it with the alias.
  encodeBody(body_.data(), body_.size(), Body{slot.cycle, 0, nowNs()});
  ++sent_;
  connection.sendTextAndClose(body_);
}

void Churn::onEnd(Connection& connection, EndReason reason) {
  if (connection.id() < slotIdBase) {
    // An observer that never opened is a failed connect and goes to the connect phase while that
    // runs. One that had opened is a drop, and clearing its flag lowers the number of deliveries
    // that run() expects.
    if (!observerOpen_[connection.id()]) {
      if (phase_->active()) phase_->failed(connection, reason);
    } else {
      observerOpen_[connection.id()] = false;
      ++observerDrops_;
    }
    return;
  }
  uint32_t index = connection.id() - slotIdBase;
  Slot& slot = slots_[index];
  int64_t now = nowNs();
  // Both a close frame and a plain end of stream complete a cycle, the latter being how a raw TLS
  // cycle ends. The same ending before the connection opened is a failure.
  if (slot.closing && (reason == EndReason::closedByServer || reason == EndReason::eof)) {
    ++completed_;
    cycleTime_.record(now - connection.startedNs());
    lastCompleteNs_ = now;
  } else {
    ++failed_;
    if (firstFailure_.empty()) {
      firstFailure_ = endReasonText(reason);
      if (connection.lastError() != 0) firstFailure_ += std::string(": ") + std::strerror(connection.lastError());
    }
  }
  // Failed cycles are restarted as well, so the number of busy slots stays at the requested
  // concurrency.
  restart_.push_back(index);
}

void Churn::onMessage(Connection& connection, std::string_view payload, int64_t now) {
  if (connection.id() >= slotIdBase) return;  // a churner gets nothing it waits for
  // The server puts the sender's alias in front of the body. In "k42: " and a body, the colon is
  // at 3, the alias number is the 2 characters from 1, and the body starts at 5. A message whose
  // body names another sender counts as bad.
  auto colon = payload.find(": ");
  if (payload.empty() || payload[0] != 'k' || colon == std::string_view::npos) {
    ++badMessages_;
    return;
  }
  auto body = decodeBody(payload.substr(colon + 2));
  if (!body || std::to_string(body->sender) != payload.substr(1, colon - 1)) {
    ++badMessages_;
    return;
  }
  ++observed_;
  // Sender and observer share one process and so one clock, which makes this a true one-way
  // latency.
  latency_.record(now - body->sentNs);
  lastObservedNs_ = now;
}

Result<Report> Churn::run() {
  // The body header has to fit, as onOpen writes it into a buffer of exactly this size.
  if (options_.size < bodyHeaderSize) return Error("--size must be at least " + std::to_string(bodyHeaderSize));
  body_.assign(options_.size, '.');
  // Raw TLS cycles carry no messages, so there is nothing to observe. The connect phase below then
  // has no connections and ends at once.
  uint32_t observerCount = options_.rawTls ? 0 : options_.observers;
  observerOpen_.assign(observerCount, false);
  for (uint32_t i = 0; i < observerCount; ++i) observers_.push_back(std::make_unique<Connection>(setup_.loop, *this));
  phase_ = std::make_unique<ConnectPhase>(setup_, observers_, [](uint32_t i) {
    return "/ws?room=churn&alias=observer" + std::to_string(i);
  });
  phase_->run(30);
  if (phase_->openedCount() < observerCount) return Error("observers could not connect: " + phase_->firstFailure());
  int64_t settleEnd = nowNs() + static_cast<int64_t>(options_.settle * 1e9);
  while (nowNs() < settleEnd) setup_.loop.runOnce(10);

  slots_.resize(options_.concurrency);
  for (auto& slot : slots_) slot.connection = std::make_unique<Connection>(setup_.loop, *this);
  // Started after the observers have connected and settled, so their setup is not charged to the
  // cycles.
  CpuWatch cpu(options_);
  const int64_t t0 = nowNs();
  const int64_t stopAt = t0 + static_cast<int64_t>(options_.duration * 1e9);
  for (uint32_t i = 0; i < slots_.size(); ++i) startCycle(i);
  // Restarts wait for the end of the loop iteration: the ended connection's descriptor
  // number may come back at once while its stale events are still in the batch.
  while (nowNs() < stopAt) {
    setup_.loop.runOnce(5);
    // The list is swapped out first because startCycle can fail at once and push onto restart_
    // during the loop. Such a slot gets its next try after the next turn.
    std::vector<uint32_t> restart;
    restart.swap(restart_);
    for (uint32_t index : restart) startCycle(index);
  }
  // From here no slot is restarted. Open cycles have 10 seconds to end, and those still in flight
  // after that are reported as stuck.
  int64_t drainEnd = nowNs() + 10'000'000'000;
  auto inFlight = [&] {
    return std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) {
      const wire::Phase phase = s.connection->phase();
      return phase != wire::Phase::ended && phase != wire::Phase::idle;
    });
  };
  while (inFlight() > 0 && nowNs() < drainEnd) setup_.loop.runOnce(10);
  uint64_t stuck = static_cast<uint64_t>(inFlight());
  uint32_t observersOpen = static_cast<uint32_t>(std::count(observerOpen_.begin(), observerOpen_.end(), true));
  // Each message should reach every observer still connected: 1000 messages and 4 observers make
  // 4000 deliveries.
  uint64_t expected = sent_ * observersOpen;
  // Gives up after 3 seconds without a new delivery rather than after a fixed time, so a slow but
  // steady backlog is still counted in full.
  for (int64_t quiet = nowNs(); observed_ < expected && nowNs() - std::max(quiet, lastObservedNs_) < 3'000'000'000;) {
    setup_.loop.runOnce(10);
  }
  // Cycles that completed during the drain count, so the window reaches to the last of them. The
  // idle wait for late deliveries stays out of the rate.
  const int64_t busyEnd = std::max(lastCompleteNs_, stopAt);
  cpu.stop();
  double window = seconds(busyEnd - t0);

  Report report;
  reportCommon(report, options_);
  report.set("cycles", static_cast<double>(completed_));
  report.set("cycles_per_s", window > 0 ? static_cast<double>(completed_) / window : 0);
  report.set("failed_cycles", static_cast<double>(failed_));
  if (!firstFailure_.empty()) report.set("first_failure", firstFailure_);
  report.set("stuck_cycles", static_cast<double>(stuck));
  report.set("cycle_p50_ms", static_cast<double>(cycleTime_.percentile(50)) / 1e6);
  report.set("cycle_p99_ms", static_cast<double>(cycleTime_.percentile(99)) / 1e6);
  report.set("cycle_max_ms", static_cast<double>(cycleTime_.max()) / 1e6);
  if (observerCount > 0) {
    report.set("sent", static_cast<double>(sent_));
    report.set("expected", static_cast<double>(expected));
    report.set("delivered", static_cast<double>(observed_));
    // The values are unsigned, so the guard prevents a wrap. More can be observed than expected
    // when an observer received messages and then dropped.
    report.set("missing", static_cast<double>(expected > observed_ ? expected - observed_ : 0));
    report.set("bad_messages", static_cast<double>(badMessages_));
    report.set("observer_drops", static_cast<double>(observerDrops_));
    report.set("p50_ms", static_cast<double>(latency_.percentile(50)) / 1e6);
    report.set("p99_ms", static_cast<double>(latency_.percentile(99)) / 1e6);
    report.set("max_ms", static_cast<double>(latency_.max()) / 1e6);
  }
  if (std::optional<double> serverCpu = cpu.serverCpuSeconds())
    report.set("server_cpu_ms_per_cycle", completed_ > 0 ? *serverCpu / static_cast<double>(completed_) * 1e3 : 0);
  cpu.report(report, window);
  // Ends what is still open while the loop and this handler exist.
  for (auto& slot : slots_) slot.connection->abort();
  for (auto& observer : observers_) observer->abort();
  return report;
}

}  // namespace

Result<Report> runChurn(Setup& setup) {
  Churn churn(setup);
  return churn.run();
}

}  // namespace quorvel::bench
