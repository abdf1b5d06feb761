/*
 * Produces the text of one scrape. render() fills a fresh Exposition in a fixed order: the counter
 * totals, then the registered gauges in the order they were added, then the process figures.
 * Nothing is kept between scrapes except the list of gauges. That list has no lock, so addGauge()
 * must not run while another thread may be in render().
 */
#include "admin/metrics.h"

#include <cstdint>

#include "admin/exposition.h"
#include "admin/process_stats.h"
#include "common/counters.h"

namespace quorvel::admin {
namespace {

using counters::Counter;

// The status codes the server refuses upgrades with: always shown, also at zero, so that a
// dashboard has its series from the start. Any other code appears once it has been counted.
constexpr int knownRefusals[] = {400, 403, 404, 405, 429};

void writeCounters(Exposition& out) {
  const auto totals = counters::totals();
  // The difference is unsigned: with 3 opened and 4 closed it would wrap to a huge number, so a
  // closed total that is ahead counts as zero open.
  auto openNow = [&](Counter opened, Counter closed) {
    return totals[opened] > totals[closed] ? totals[opened] - totals[closed] : std::uint64_t{0};
  };
  out.family("quorvel_open_connections", "Client connections open on the public listener, by transport.", "gauge");
  out.sample(openNow(counters::plainOpened, counters::plainClosed), {{"transport", "plain"}});
  out.sample(openNow(counters::tlsOpened, counters::tlsClosed), {{"transport", "tls"}});

  struct Plain {
    Counter counter;
    const char* name;
    const char* help;
  };
  const Plain plain[] = {
      {counters::messagesReceived, "quorvel_messages_received_total", "Messages read from members."},
      {counters::deliveriesWritten, "quorvel_deliveries_written_total",
       "Relayed messages written completely to a member (one per recipient)."},
      {counters::bytesRelayed, "quorvel_relayed_bytes_total",
       "Bytes of relayed messages written to members, WebSocket framing included."},
      {counters::stalledDrops, "quorvel_stalled_members_dropped_total",
       "Members dropped because a write to them stayed blocked past its deadline."},
      {counters::tlsHandshakeFailures, "quorvel_tls_handshake_failures_total", "TLS handshakes that failed or timed out."},
      {counters::acceptErrors, "quorvel_accept_errors_total", "Failed accepts on the public listener."},
      {counters::brokerDuplicatesDropped, "quorvel_broker_duplicates_dropped_total",
       "With --redis: messages of other servers that arrived twice; the repeat was dropped."},
      {counters::brokerMessagesLost, "quorvel_broker_messages_lost_total",
       "With --redis: messages of other servers that never arrived here (gaps in their sequence)."},
  };
  // Each of these families has one sample without labels and is written at zero too, so its series
  // exists from the first scrape.
  for (const Plain& p : plain) {
    out.family(p.name, p.help, "counter");
    out.sample(totals[p.counter]);
  }

  out.family("quorvel_rate_limit_wait_seconds_total",
             "Time senders were held back by the message and byte rate limits.", "counter");
  // The counter holds nanoseconds and the metric is in seconds: 2500000000 becomes 2.5. The cast
  // comes first so that the fraction survives.
  out.sample(static_cast<double>(totals[counters::rateWaitNanoseconds]) / 1e9);

  out.family("quorvel_upgrade_refusals_total", "Requests for a WebSocket upgrade answered with an error, by status code.",
             "counter");
  // Both ends of the range are included. The refusal counters lie one after another from
  // refusalsFirst in the order of their codes, so the code four above firstRefusalStatus is read
  // at refusalsFirst + 4.
  for (int code = counters::firstRefusalStatus; code <= counters::lastRefusalStatus; ++code) {
    std::uint64_t count = totals[counters::refusalsFirst + static_cast<std::size_t>(code - counters::firstRefusalStatus)];
    bool known = false;
    for (int k : knownRefusals) known = known || k == code;
    if (count == 0 && !known) continue;
    // A Label holds only views, so the text needs an owner that lives until sample() has copied
    // it.
    std::string label = std::to_string(code);
    out.sample(count, {{"code", label}});
  }
  if (totals[counters::refusalsOther] != 0) out.sample(totals[counters::refusalsOther], {{"code", "other"}});
}

void writeProcess(Exposition& out) {
  ProcessStats stats = readProcessStats();
  struct Entry {
    // A reference into the local stats, which therefore has to outlive the table.
    const std::optional<double>& value;
    const char* name;
    const char* help;
    const char* type;
  };
  const Entry entries[] = {
      {stats.cpuSeconds, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter"},
      {stats.openFds, "process_open_fds", "Number of open file descriptors.", "gauge"},
      {stats.maxFds, "process_max_fds", "Maximum number of open file descriptors.", "gauge"},
      {stats.virtualBytes, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge"},
      {stats.residentBytes, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge"},
      {stats.startTimeSeconds, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       "gauge"},
  };
  for (const Entry& e : entries) {
    // Skipped before family(), so that an unread value leaves no HELP and TYPE lines without a
    // sample; zero would look like a real reading.
    if (!e.value) continue;
    out.family(e.name, e.help, e.type);
    out.sample(*e.value);
  }
}

}  // namespace

void Metrics::addGauge(std::string name, std::string help, std::function<double()> read) {
  gauges_.push_back(Gauge{std::move(name), std::move(help), std::move(read)});
}

std::string Metrics::render() const {
  Exposition out;
  writeCounters(out);
  for (const Gauge& g : gauges_) {
    // The callback runs inside the scrape, on the thread that called render(), so a slow one
    // delays the whole answer.
    out.family(g.name, g.help, "gauge");
    out.sample(g.read());
  }
  writeProcess(out);
  return out.text();
}

}  // namespace quorvel::admin
