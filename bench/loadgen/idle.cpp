// idle: hold many connections and see what each costs the server in resident memory.
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "connect_phase.h"
#include "proc_stats.h"
#include "scenario.h"

namespace quorvel::bench {
namespace {

// Holds the connections of one run on a single event loop. run() drives the loop, directly or
// through the connect phase, and the connections call back into this object, which tracks who is
// open. The callbacks use open_ and phase_, so both must be set up before the loop first runs.
class Idle final : public ConnectionHandler {
 public:
  explicit Idle(Setup& setup) : setup_(setup), options_(setup.options) {}
  Result<Report> run();

  void onOpen(Connection& connection) override {
    open_[connection.id()] = true;
    if (phase_->active()) phase_->opened();
  }
  void onEnd(Connection& connection, EndReason reason) override {
    // A connection that ends without being open is a failed connect, and is passed on only while
    // the connect phase is active. Only the loss of an open connection counts as dropped.
    if (!open_[connection.id()]) {
      if (phase_->active()) phase_->failed(connection, reason);
      return;
    }
    open_[connection.id()] = false;
    ++dropped_;
  }
  void onMessage(Connection&, std::string_view, int64_t) override { ++unexpectedMessages_; }

 private:
  // Runs the loop instead of sleeping, so that connections ending during the wait are still
  // noticed and counted.
  void settle(double secondsToWait) {
    int64_t end = nowNs() + static_cast<int64_t>(secondsToWait * 1e9);
    while (nowNs() < end) setup_.loop.runOnce(20);
  }

  // Both references point into the caller's Setup, which must outlive this object.
  Setup& setup_;
  const Options& options_;
  std::unique_ptr<ConnectPhase> phase_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<bool> open_;
  uint64_t dropped_ = 0, unexpectedMessages_ = 0;
};

Result<Report> Idle::run() {
  const uint32_t n = options_.clients;
  const uint32_t rooms = options_.rooms;
  // Sized up front because the callbacks index it by connection id without a bounds check.
  open_.assign(n, false);
  for (uint32_t i = 0; i < n; ++i) connections_.push_back(std::make_unique<Connection>(setup_.loop, *this));
  phase_ = std::make_unique<ConnectPhase>(setup_, connections_, [rooms](uint32_t i) {
    // With 3 rooms, client 7 asks for room r1 under the alias c7.
    return "/ws?room=r" + std::to_string(i % rooms) + "&alias=c" + std::to_string(i);
  });

  ProcSample before = sampleProcess(options_.serverPid);
  double selfBefore = selfCpuSeconds();
  double connectSeconds = phase_->run(120);
  double selfCpu = selfCpuSeconds() - selfBefore;
  // CPU time is read before the settling wait and memory after it. The connect cost thus leaves
  // out the wait, while the memory figure includes what the server allocates or frees in that
  // time.
  ProcSample afterConnect = sampleProcess(options_.serverPid);
  settle(std::max(1.0, options_.settle));
  ProcSample after = sampleProcess(options_.serverPid);

  Report report;
  reportCommon(report, options_);
  report.set("rooms", rooms);
  phase_->report(report);
  report.set("connect_s", connectSeconds);
  report.set("connects_per_s", connectSeconds > 0 ? phase_->openedCount() / connectSeconds : 0);
  report.set("dropped", static_cast<double>(dropped_));
  report.set("unexpected_messages", static_cast<double>(unexpectedMessages_));
  uint32_t held = phase_->openedCount() - static_cast<uint32_t>(dropped_);
  // If the server process couldn't be read, its figures are left out of the report rather than
  // shown as zeros.
  if (before.ok && after.ok) {
    report.set("server_rss_before_kib", static_cast<double>(before.rssKiB));
    report.set("server_rss_after_kib", static_cast<double>(after.rssKiB));
    // Divides by the connections still held, not by those asked for: 1000 opened and 10 dropped,
    // with 9900 KiB of growth, gives 10 KiB each.
    report.set("rss_per_conn_kib",
               held > 0 ? static_cast<double>(after.rssKiB - before.rssKiB) / static_cast<double>(held) : 0);
    report.set("server_connect_cpu_s", afterConnect.cpuSeconds - before.cpuSeconds);
  }
  report.set("loadgen_cpu_s", selfCpu);
  report.set("loadgen_cores", connectSeconds > 0 ? selfCpu / connectSeconds : 0);
  // Comes after the last sample, so that tearing down doesn't affect the figures.
  for (auto& connection : connections_) connection->abort();
  return report;
}

}  // namespace

Result<Report> runIdle(Setup& setup) {
  Idle idle(setup);
  return idle.run();
}

}  // namespace quorvel::bench
