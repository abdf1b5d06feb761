// crowd: this process's share of the members of one big room, spread over several servers,
// driven line by line over standard input by bench/million.py, which runs many such
// processes and adds up what they report. Commands (one per line) and replies:
//   connect               start connecting; "progress OPENED FAILED REFUSED" lines follow,
//                         then "connected OPENED FAILED REFUSED SECONDS FIRST-REASON" (a
//                         refused upgrade is tried again up to 10 times, 0.5 s later)
//   phase                 start counting anew (deliveries, latencies, per message): "phase"
//   count                 "count DELIVERED" (of the phase)
//   send ID               member ID (one of ours) sends the next message: "sent ID SEQ"
//   stream RATE SECONDS   our senders take turns at RATE messages/s:
//                         "streamed MESSAGES FIRST-SEND-NS LAST-SEND-NS MAX-LAG-NS"
//   totals                "totals N0 N1 ...": messages our senders sent since the start
//   stop                  ends a stream early (it answers "streamed ..." as usual)
//   report                "report {json}": the phase's deliveries, latency buckets, first and
//                         last arrival, and per message its deliveries and latest arrival
//   check N0 N1 ...       every open member against what each sender sent: "check {json}"
//   quit (or the end of the input) closes everything.
// Every message carries the time it was sent by the monotonic clock, which every process
// of the machine shares: a latency is an arrival here minus a send in another process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "connect_phase.h"
#include "histogram.h"
#include "payload.h"
#include "scenario.h"

namespace quorvel::bench {

in_addr crowdSource(uint32_t id, uint32_t perSource) {
  // 127.1.0.1 and up, skipping host parts 0 and 255: 250 addresses per /24, any number of /24s.
  uint32_t k = id / perSource;
  uint32_t a = 1 + k / (250 * 256), b = (k / 250) % 256, c = 1 + k % 250;
  in_addr address{};
  address.s_addr = htonl((127u << 24) | (a << 16) | (b << 8) | c);
  return address;
}

namespace {

// A body's send time has 12 hex digits: the clock is taken modulo 2^48 (3.2 days), and so
// is every difference.
constexpr uint64_t clockMask = (uint64_t{1} << 48) - 1;
int64_t sharedNow() { return static_cast<int64_t>(static_cast<uint64_t>(monotonicNs()) & clockMask); }
int64_t sharedElapsed(int64_t from, int64_t to) {
  return static_cast<int64_t>(static_cast<uint64_t>(to - from) & clockMask);
}

// What one member got from one sender.
struct Tally {
  uint32_t next = 0;   // the sequence number expected next
  uint32_t count = 0;  // messages received, duplicates included
};

struct MessageStats {
  uint64_t count = 0;
  int64_t maxNs = 0;
};

class Crowd final : public ConnectionHandler, public Pollable {
 public:
  explicit Crowd(Setup& setup) : setup_(setup), options_(setup.options) {}
  Result<Report> run();

  void onOpen(Connection& connection) override;
  void onEnd(Connection& connection, EndReason reason) override;
  void onMessage(Connection& connection, std::string_view payload, int64_t now) override;
  void onEvents(uint32_t events) override;  // standard input

 private:
  uint32_t local(uint32_t id) const { return id - options_.firstId; }
  bool ours(uint32_t id) const { return id >= options_.firstId && id - options_.firstId < options_.clients; }
  void say(const std::string& line);
  void command(const std::string& line);
  void pumpConnect();
  void pumpStream();
  void sendFrom(uint32_t id);
  std::string reportJson() const;
  std::string checkJson(const std::vector<uint32_t>& sent) const;

  Setup& setup_;
  const Options& options_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::unique_ptr<ConnectPhase> phase_;
  std::vector<uint8_t> open_;
  std::vector<Tally> tallies_;       // clients x senders
  std::vector<uint32_t> nextSeq_;    // per sender, of our own senders
  std::string body_;
  std::string input_;
  bool quit_ = false;

  // Connecting.
  bool connecting_ = false, connectDone_ = false;
  int64_t lastProgress_ = 0;

  // Streaming.
  bool streaming_ = false;
  std::vector<uint32_t> streamSenders_;
  uint64_t streamEvents_ = 0, streamSent_ = 0;
  int64_t streamStart_ = 0, streamFirstSend_ = 0, streamLastSend_ = 0, streamMaxLag_ = 0;
  double streamInterval_ = 0;

  // The phase.
  LatencyHistogram latency_;
  uint64_t delivered_ = 0;
  int64_t firstArrival_ = 0, lastArrival_ = 0;
  std::unordered_map<uint64_t, MessageStats> perMessage_;

  // Since the start.
  uint64_t badFormat_ = 0, badPrefix_ = 0, ownMessage_ = 0, unknownSender_ = 0, dropped_ = 0,
           totalDelivered_ = 0;
  OrderFaults order_;
};

void Crowd::say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void Crowd::onOpen(Connection& connection) {
  open_[local(connection.id())] = 1;
  phase_->opened();
}

void Crowd::onEnd(Connection& connection, EndReason reason) {
  uint32_t index = local(connection.id());
  if (!open_[index]) {
    phase_->failed(connection, reason);
    return;
  }
  open_[index] = 0;
  std::string why = endReasonText(reason);
  if (connection.lastError() != 0) why += std::string(": ") + std::strerror(connection.lastError());
  if (++dropped_ <= 5) say("dropped " + std::to_string(connection.id()) + " " + why);
}

void Crowd::onMessage(Connection& connection, std::string_view payload, int64_t) {
  const int64_t now = sharedNow();
  const uint32_t receiver = connection.id();
  std::optional<Delivery> delivery = readDelivery(payload, options_.size);
  if (!delivery) {
    ++badFormat_;
    return;
  }
  if (!delivery->prefixMatches) ++badPrefix_;
  const Body& decoded = delivery->body;
  const uint32_t sender = decoded.sender;
  if (sender >= options_.senders) {
    ++unknownSender_;
    return;
  }
  if (sender == receiver) {
    ++ownMessage_;
    return;
  }
  Tally& tally = tallies_[static_cast<std::size_t>(local(receiver)) * options_.senders + sender];
  ++tally.count;
  order_.observe(tally.next, decoded.seq);
  int64_t latency = sharedElapsed(decoded.sentNs, now);
  latency_.record(latency);
  if (delivered_ == 0) firstArrival_ = now;
  lastArrival_ = now;
  ++delivered_;
  ++totalDelivered_;
  MessageStats& stats = perMessage_[(uint64_t{sender} << 32) | decoded.seq];
  ++stats.count;
  stats.maxNs = std::max(stats.maxNs, latency);
}

void Crowd::onEvents(uint32_t) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      input_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    quit_ = true;  // the driver is gone
    setup_.loop.remove(STDIN_FILENO);
    break;
  }
  std::size_t end;
  while ((end = input_.find('\n')) != std::string::npos) {
    std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    command(line);
  }
}

void Crowd::command(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "connect") {
    if (!connecting_ && !connectDone_) {
      connecting_ = true;
      phase_->begin();
      lastProgress_ = nowNs();
    }
  } else if (verb == "phase") {
    latency_ = LatencyHistogram();
    delivered_ = 0;
    firstArrival_ = lastArrival_ = 0;
    perMessage_.clear();
    say("phase");
  } else if (verb == "count") {
    say("count " + std::to_string(delivered_));
  } else if (verb == "send") {
    uint32_t id = 0;
    if (!(words >> id) || !ours(id) || id >= options_.senders || !open_[local(id)]) {
      say("error send: not an open sender of this process: " + line);
      return;
    }
    sendFrom(id);
    say("sent " + std::to_string(id) + " " + std::to_string(nextSeq_[id] - 1));
  } else if (verb == "stream") {
    double rate = 0, secondsToSend = 0;
    streamSenders_.clear();
    for (uint32_t id = 0; id < options_.senders; ++id)
      if (ours(id) && open_[local(id)]) streamSenders_.push_back(id);
    if (!(words >> rate >> secondsToSend) || rate <= 0 || secondsToSend <= 0 || streamSenders_.empty()) {
      say("error stream: needs RATE SECONDS and an open sender here: " + line);
      return;
    }
    streaming_ = true;
    streamEvents_ = static_cast<uint64_t>(rate * secondsToSend + 0.5);
    streamInterval_ = 1e9 / rate;
    streamSent_ = 0;
    streamStart_ = nowNs();
    streamMaxLag_ = 0;
  } else if (verb == "stop") {
    if (streaming_) streamEvents_ = streamSent_;
  } else if (verb == "totals") {
    std::string out = "totals";
    for (uint32_t sent : nextSeq_) out += " " + std::to_string(sent);
    say(out);
  } else if (verb == "report") {
    say("report " + reportJson());
  } else if (verb == "check") {
    std::vector<uint32_t> sent;
    uint32_t n = 0;
    while (words >> n) sent.push_back(n);
    sent.resize(options_.senders, 0);
    say("check " + checkJson(sent));
  } else if (verb == "quit") {
    quit_ = true;
  } else if (!verb.empty()) {
    say("error unknown command: " + line);
  }
}

void Crowd::sendFrom(uint32_t id) {
  Body body{id, nextSeq_[id]++, sharedNow()};
  encodeBody(body_.data(), body_.size(), body);
  connections_[local(id)]->sendText(body_);
}

void Crowd::pumpConnect() {
  const bool done = phase_->pump();
  const std::string counts = std::to_string(phase_->openedCount()) + " " + std::to_string(phase_->failedCount()) +
                             " " + std::to_string(phase_->refusedCount());
  const int64_t now = nowNs();
  if (now - lastProgress_ >= 500'000'000) {
    lastProgress_ = now;
    say("progress " + counts);
  }
  if (done) {
    connecting_ = false;
    connectDone_ = true;
    const std::string& first = phase_->firstFailure().empty() ? phase_->firstRefusal() : phase_->firstFailure();
    say("connected " + counts + " " + std::to_string(phase_->elapsedSeconds()) + " " + (first.empty() ? "-" : first));
  }
}

void Crowd::pumpStream() {
  const int64_t now = nowNs();
  while (streamSent_ < streamEvents_ &&
         streamStart_ + static_cast<int64_t>(static_cast<double>(streamSent_) * streamInterval_) <= now) {
    int64_t due = streamStart_ + static_cast<int64_t>(static_cast<double>(streamSent_) * streamInterval_);
    streamMaxLag_ = std::max(streamMaxLag_, now - due);
    uint32_t id = streamSenders_[streamSent_ % streamSenders_.size()];
    if (open_[local(id)]) {
      if (streamSent_ == 0) streamFirstSend_ = sharedNow();
      sendFrom(id);
      streamLastSend_ = sharedNow();
    }
    ++streamSent_;
  }
  if (streamSent_ == streamEvents_) {
    streaming_ = false;
    say("streamed " + std::to_string(streamSent_) + " " + std::to_string(streamFirstSend_) + " " +
        std::to_string(streamLastSend_) + " " + std::to_string(streamMaxLag_));
  }
}

std::string Crowd::reportJson() const {
  std::string out = "{\"delivered\": " + std::to_string(delivered_) + ", \"first_ns\": " +
                    std::to_string(firstArrival_) + ", \"last_ns\": " + std::to_string(lastArrival_) +
                    ", \"max_ns\": " + std::to_string(latency_.max()) + ", \"buckets\": [";
  bool first = true;
  for (auto [bound, count] : latency_.buckets()) {
    if (!first) out += ", ";
    first = false;
    out += "[" + std::to_string(bound) + ", " + std::to_string(count) + "]";
  }
  out += "], \"messages\": [";
  first = true;
  for (const auto& [key, stats] : perMessage_) {
    if (!first) out += ", ";
    first = false;
    out += "[" + std::to_string(key >> 32) + ", " + std::to_string(key & 0xffffffffu) + ", " +
           std::to_string(stats.count) + ", " + std::to_string(stats.maxNs) + "]";
  }
  return out + "]}";
}

std::string Crowd::checkJson(const std::vector<uint32_t>& sent) const {
  uint64_t missing = 0, checkedMembers = 0;
  for (uint32_t index = 0; index < options_.clients; ++index) {
    if (!open_[index]) continue;
    ++checkedMembers;
    const uint32_t id = options_.firstId + index;
    for (uint32_t sender = 0; sender < options_.senders; ++sender) {
      if (sender == id) continue;
      const Tally& tally = tallies_[static_cast<std::size_t>(index) * options_.senders + sender];
      if (tally.count < sent[sender]) missing += sent[sender] - tally.count;
    }
  }
  auto field = [](const char* name, uint64_t value) { return std::string("\"") + name + "\": " + std::to_string(value); };
  return "{" + field("members", checkedMembers) + ", " + field("missing", missing) + ", " +
         field("delivered", totalDelivered_) + ", " + field("gaps", order_.gaps) + ", " +
         field("late_or_duplicate", order_.lateOrDuplicate) + ", " + field("bad_format", badFormat_) + ", " +
         field("bad_prefix", badPrefix_) + ", " + field("own_message", ownMessage_) + ", " +
         field("unknown_sender", unknownSender_) + ", " + field("dropped", dropped_) + "}";
}

Result<Report> Crowd::run() {
  const uint32_t n = options_.clients;
  if (options_.size < bodyHeaderSize) return Error("--size must be at least " + std::to_string(bodyHeaderSize));
  body_.assign(options_.size, '.');
  open_.assign(n, 0);
  tallies_.assign(static_cast<std::size_t>(n) * options_.senders, Tally{});
  nextSeq_.assign(options_.senders, 0);
  connections_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) connections_.push_back(std::make_unique<Connection>(setup_.loop, *this));
  // Paced: at most --concurrency in flight and, with --connect-rate, no faster than that.
  ConnectPacing pacing;
  pacing.firstId = options_.firstId;
  pacing.perSecond = options_.connectRate;
  pacing.refusedRetries = 10;
  phase_ = std::make_unique<ConnectPhase>(
      setup_, connections_, [this](uint32_t id) { return "/ws?room=" + options_.room + "&alias=c" + std::to_string(id); },
      pacing, [this](uint32_t id) { return crowdSource(id, options_.perSource); });

  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0 ||
      !setup_.loop.add(STDIN_FILENO, EPOLLIN, this)) {
    return Error(std::string("crowd: can't watch standard input: ") + std::strerror(errno));
  }
  say("ready " + std::to_string(n));
  while (!quit_) {
    int timeout = 100;
    if (connecting_) timeout = 5;
    if (streaming_) {
      int64_t due = streamStart_ + static_cast<int64_t>(static_cast<double>(streamSent_) * streamInterval_);
      int64_t wait = due - nowNs();
      timeout = wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(100, (wait + 999'999) / 1'000'000));
    }
    setup_.loop.runOnce(timeout);
    if (connecting_) pumpConnect();
    if (streaming_) pumpStream();
  }
  for (auto& connection : connections_) connection->abort();

  Report report;
  reportCommon(report, options_);
  report.set("first_id", options_.firstId);
  phase_->report(report);
  report.set("upgrades_refused", static_cast<double>(phase_->refusedCount()));
  report.set("delivered", static_cast<double>(totalDelivered_));
  report.set("dropped", static_cast<double>(dropped_));
  return report;
}

}  // namespace

Result<Report> runCrowd(Setup& setup) {
  Crowd crowd(setup);
  return crowd.run();
}

}  // namespace quorvel::bench
