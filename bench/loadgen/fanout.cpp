// fanout and rooms: every client sends at a fixed rate into its room; every delivery is
// checked (prefix, sender, order) and timed.
#include <algorithm>
#include <cmath>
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

// State of one client, stored at the index that also serves as its connection id and as the sender
// number in its messages.
struct Member {
  uint32_t room = 0;
  uint32_t position = 0;             // index among the members of its room
  uint32_t nextSeq = 0;              // of its own messages
  bool open = false;
  std::vector<uint32_t> expectNext;  // per sender position in the room: next sequence number
};

// run() connects everyone, waits for things to settle, sends on a fixed schedule, drains and
// reports. The callbacks fire inside the loop's runOnce() on the same thread, so the counters they
// share with run() need no locking.
class Fanout final : public ConnectionHandler {
 public:
  explicit Fanout(Setup& setup) : setup_(setup), options_(setup.options) {}
  Result<Report> run();

  void onOpen(Connection& connection) override {
    members_[connection.id()].open = true;
    if (phase_ && phase_->active()) phase_->opened();
  }

  void onEnd(Connection& connection, EndReason reason) override {
    Member& member = members_[connection.id()];
    // A connection that ends before it opened is a failed connect and belongs to the connect
    // phase; only the loss of an open one counts as a drop.
    if (!member.open) {
      if (phase_ && phase_->active()) phase_->failed(connection, reason);
      return;
    }
    member.open = false;
    ++dropped_;
    if (firstDrop_.empty()) firstDrop_ = endReasonText(reason);
  }

  void onMessage(Connection& connection, std::string_view payload, int64_t now) override;

 private:
  void sendFrom(uint32_t index);

  Setup& setup_;
  const Options& options_;
  std::unique_ptr<ConnectPhase> phase_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Member> members_;
  std::vector<uint32_t> roomOpen_;
  std::string body_;
  LatencyHistogram latency_;
  // expected_ grows when a message is sent and delivered_ when one arrives; the drain ends early
  // once delivered_ catches up.
  uint64_t expected_ = 0, delivered_ = 0, sent_ = 0;
  uint64_t badFormat_ = 0, badPrefix_ = 0, ownMessage_ = 0, wrongRoom_ = 0, dropped_ = 0;
  OrderFaults order_;
  int64_t lastDeliveryNs_ = 0;
  std::string firstDrop_;
};

void Fanout::onMessage(Connection& connection, std::string_view payload, int64_t now) {
  uint32_t receiver = connection.id();
  std::optional<Delivery> delivery = readDelivery(payload, options_.size);
  // The sender number comes off the wire and indexes members_ below, so one out of range is
  // rejected here.
  if (!delivery || delivery->body.sender >= members_.size()) {
    ++badFormat_;
    return;
  }
  // A wrong prefix is only counted; the message still goes through the remaining checks and can be
  // timed.
  if (!delivery->prefixMatches) ++badPrefix_;
  const Body& decoded = delivery->body;
  uint32_t sender = decoded.sender;
  if (sender == receiver) {
    ++ownMessage_;
    return;
  }
  Member& member = members_[receiver];
  const Member& from = members_[sender];
  if (from.room != member.room) {
    ++wrongRoom_;
    return;
  }
  // The slot is the sender's position in the room, which keeps the vector as small as the room.
  // With 6 clients in 2 rooms, client 4 is position 2 of room 0.
  order_.observe(member.expectNext[from.position], decoded.seq);
  ++delivered_;
  latency_.record(now - decoded.sentNs);
  lastDeliveryNs_ = now;
}

void Fanout::sendFrom(uint32_t index) {
  Member& member = members_[index];
  if (!member.open) return;
  Body body{index, member.nextSeq++, nowNs()};
  encodeBody(body_.data(), body_.size(), body);
  connections_[index]->sendText(body_);
  ++sent_;
  // Each send should reach every open member of the room but the sender: 10 open members add 9.
  // The room count is fixed after connecting, so a later drop does not lower it.
  expected_ += roomOpen_[member.room] - 1;
}

Result<Report> Fanout::run() {
  const uint32_t n = options_.clients;
  const uint32_t rooms = std::min(options_.rooms, n);
  if (options_.size < bodyHeaderSize) return Error("--size must be at least " + std::to_string(bodyHeaderSize));
  body_.assign(options_.size, '.');
  members_.resize(n);
  std::vector<uint32_t> roomSize(rooms, 0);
  for (uint32_t i = 0; i < n; ++i) {
    // Clients are dealt out in turn: 7 clients in 3 rooms give sizes 3, 2 and 2, and client 5 gets
    // room 2, position 1.
    members_[i].room = i % rooms;
    members_[i].position = roomSize[i % rooms]++;
  }
  // Needs a second pass, since room sizes are final only after the first.
  for (uint32_t i = 0; i < n; ++i) members_[i].expectNext.assign(roomSize[members_[i].room], 0);
  for (uint32_t i = 0; i < n; ++i) connections_.push_back(std::make_unique<Connection>(setup_.loop, *this));

  // The room in the request must use the same i % rooms as the members above, or deliveries would
  // count as wrong_room.
  phase_ = std::make_unique<ConnectPhase>(setup_, connections_, [rooms](uint32_t i) {
    return "/ws?room=r" + std::to_string(i % rooms) + "&alias=c" + std::to_string(i);
  });
  double connectSeconds = phase_->run(60);
  // A partial connect is accepted and the run goes on with those who opened.
  if (phase_->openedCount() == 0) return Error("no client connected: " + phase_->firstFailure());
  roomOpen_.assign(rooms, 0);
  for (const auto& member : members_) roomOpen_[member.room] += member.open ? 1 : 0;

  int64_t settleEnd = nowNs() + static_cast<int64_t>(options_.settle * 1e9);
  while (nowNs() < settleEnd) setup_.loop.runOnce(10);

  // Sampling starts after settling, which keeps the cost of connecting out of the CPU figures.
  CpuWatch cpu(options_);
  const int64_t t0 = nowNs();
  // Nanoseconds between sends over all clients together: 100 clients at 2 messages/s give
  // 5,000,000 ns, and 10 s of that is 2000 events.
  const double interval = 1e9 / (static_cast<double>(n) * options_.rate);
  const auto events = static_cast<uint64_t>(options_.duration * static_cast<double>(n) * options_.rate);
  int64_t maxLag = 0;
  uint64_t k = 0;
  while (k < events) {
    int64_t now = nowNs();
    if (k < events) maxLag = std::max<int64_t>(maxLag, now - (t0 + static_cast<int64_t>(static_cast<double>(k) * interval)));
    // Due times are computed from t0 and k, not from the previous send, so a late loop catches up
    // in a burst and the average rate holds.
    while (k < events && t0 + static_cast<int64_t>(static_cast<double>(k) * interval) <= now) {
      sendFrom(static_cast<uint32_t>(k % n));
      ++k;
    }
    // Rounded up to whole milliseconds, so 1.2 ms waits 2 ms; rounding down would spin with zero
    // timeouts just before a send is due.
    int64_t wait = t0 + static_cast<int64_t>(static_cast<double>(k) * interval) - nowNs();
    setup_.loop.runOnce(wait <= 0 ? 0 : static_cast<int>((wait + 999'999) / 1'000'000));
  }
  const int64_t sendEnd = nowNs();
  // Drain: until everything arrived, or nothing arrived for 3 s, or for as long again as
  // the sending took (at least 5 s): a server that far behind has lost what is missing.
  const int64_t drainLimit = std::max<int64_t>(5'000'000'000, static_cast<int64_t>(options_.duration * 1e9));
  for (;;) {
    int64_t now = nowNs();
    if (delivered_ >= expected_) break;
    // Quiet time counts from the end of sending when the last delivery is older than that.
    if (now - std::max(lastDeliveryNs_, sendEnd) > 3'000'000'000 || now - sendEnd > drainLimit) break;
    setup_.loop.runOnce(20);
  }
  // The window closes at the last delivery or send, so an idle wait in the drain does not lower
  // the delivery rate.
  const int64_t busyEnd = std::max(lastDeliveryNs_, sendEnd);
  cpu.stop();
  double window = seconds(busyEnd - t0);

  Report report;
  reportCommon(report, options_);
  report.set("rooms", rooms);
  phase_->report(report);
  report.set("connect_s", connectSeconds);
  report.set("sent", static_cast<double>(sent_));
  report.set("expected", static_cast<double>(expected_));
  report.set("delivered", static_cast<double>(delivered_));
  // Duplicates also raise delivered_, so it can pass expected_; the test keeps the unsigned
  // subtraction from wrapping.
  report.set("missing", static_cast<double>(expected_ > delivered_ ? expected_ - delivered_ : 0));
  report.set("offered_per_s", static_cast<double>(expected_) / options_.duration);
  report.set("deliveries_per_s", window > 0 ? static_cast<double>(delivered_) / window : 0);
  report.set("p50_ms", static_cast<double>(latency_.percentile(50)) / 1e6);
  report.set("p99_ms", static_cast<double>(latency_.percentile(99)) / 1e6);
  report.set("p999_ms", static_cast<double>(latency_.percentile(99.9)) / 1e6);
  report.set("max_ms", static_cast<double>(latency_.max()) / 1e6);
  report.set("bad_format", static_cast<double>(badFormat_));
  report.set("bad_prefix", static_cast<double>(badPrefix_));
  report.set("own_message", static_cast<double>(ownMessage_));
  report.set("wrong_room", static_cast<double>(wrongRoom_));
  report.set("gaps", static_cast<double>(order_.gaps));
  report.set("late_or_duplicate", static_cast<double>(order_.lateOrDuplicate));
  report.set("dropped", static_cast<double>(dropped_));
  if (!firstDrop_.empty()) report.set("first_drop", firstDrop_);
  report.set("send_lag_max_ms", static_cast<double>(maxLag) / 1e6);
  if (std::optional<double> serverCpu = cpu.serverCpuSeconds())
    report.set("server_cpu_per_m", delivered_ > 0 ? *serverCpu / static_cast<double>(delivered_) * 1e6 : 0);
  cpu.report(report, window);
  // abort() makes no callback, so this teardown adds nothing to the drop count.
  for (auto& connection : connections_) connection->abort();
  return report;
}

}  // namespace

Result<Report> runFanout(Setup& setup) {
  Fanout fanout(setup);
  return fanout.run();
}

}  // namespace quorvel::bench
