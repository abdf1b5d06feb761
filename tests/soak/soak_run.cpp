/*
 * Starts a plain and a TLS server as the options ask, loads them with rooms and pre-upgrade
 * faults, and judges messages, descriptors, memory and address slots. Soak::run takes the phases
 * in a fixed order: start, warm-up, baseline, load, drain, settling, slot check, summary. One
 * event loop drives the client side, so waits run that loop instead of sleeping. Problems that
 * don't stop the run are gathered in runViolations_ and joined at the end by what the ledger
 * reports; a failure to get going returns status 2. Each server's figures travel in its ServerRun.
 */
#include "soak/soak_run.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "soak/client_tls.h"
#include "soak/pre_upgrade.h"
#include "soak/room_load.h"
#include "soak/server_watch.h"
#include "soak/slot_probe.h"
#include "support/server_process.h"

namespace quorvel::soak {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounded waits: generous, since a loaded two-core machine can be slow, and each ends as
// soon as its condition holds.
constexpr seconds joinLimit{90};
// Applies to each drain step by itself: the wait for quiet rooms and the wait for the ledger both
// get the full time, in the warm-up and again after the load.
constexpr seconds drainLimit{90};
constexpr seconds leaveLimit{60};
constexpr seconds settleLimit{60};
// Counts per server and address: four member addresses on two servers make eight probes, so the
// probes alone can take 16 minutes at worst.
constexpr seconds probeLimit{120};
// Unlike the limits above this is a fixed span, and the warm-up load runs for all of it.
constexpr seconds warmUp{5};

// What "back to baseline" allows. Descriptors: the baseline plus two (a leak per connection
// would show thousands). Memory: glibc's allocator keeps part of a peak in its arenas (after
// a minute of the default load about 28 of a 50 MiB rise), so the allowance is a fixed
// 64 MiB or half the baseline: it catches a leak that grows with the connections, not the
// allocator's keeping.
constexpr std::int64_t descriptorSlack = 2;
constexpr std::int64_t rssSlackKiB = 64 * 1024;
constexpr double rssSlackShare = 0.5;

// The larger allowance wins, and the two meet at a baseline of 128 MiB. A baseline of 20480 KiB
// (20 MiB) may grow by the fixed 65536 to 86016 KiB; one of 204800 KiB (200 MiB) may grow by its
// half, 102400, to 307200 KiB.
std::int64_t rssLimitKiB(std::int64_t baselineKiB) {
  return baselineKiB + std::max<std::int64_t>(rssSlackKiB, static_cast<std::int64_t>(baselineKiB * rssSlackShare));
}

in_addr loopback(int last) {
  in_addr address{};
  address.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(last));
  return address;
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. The soak holds the
// client end of its connections in this process, so a low soft limit would cap the load. A failure
// is ignored and the run goes on with the limit it has.
void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A non-empty QUORVEL_BINARY wins; otherwise the server is expected in the same directory as this
// executable, found through /proc/self/exe so that the working directory doesn't matter. The bare
// name is the last resort when that link can't be read.
std::string defaultServerBinary() {
  if (const char* path = std::getenv("QUORVEL_BINARY"); path != nullptr && *path != '\0') return path;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "quorvel-server";
  return (self.parent_path() / "quorvel-server").string();
}

// One server under test and what was measured on it.
struct ServerRun {
  ServerSide side;
  // Declared before rooms and preUpgrade: members are destroyed in reverse order, so both loads go
  // while the process object still exists.
  std::unique_ptr<test::ServerProcess> process;
  // Taken right after the start, before the warm-up; it is only printed, and no limit is derived
  // from it.
  ProcFigures cold;
  ProcFigures baseline;
  ProcFigures peak;
  ProcFigures after;
  std::unique_ptr<RoomLoad> rooms;
  std::unique_ptr<PreUpgradeFaults> preUpgrade;
  std::int64_t slotsChecked = 0;
};

// The TLS server gets its port chosen here, ahead of its start, and another process can take that
// port before the server binds it. So a failed start is tried again with a fresh port, three times
// in all, and the last error is returned. Failing to find a free port at all ends the attempts at
// once.
Result<std::unique_ptr<test::ServerProcess>> startServer(bool tls, std::int64_t maxPerIp) {
  std::string limit = std::to_string(maxPerIp);
  if (!tls) return test::ServerProcess::start({"--max-per-ip", limit});
  Error last("no attempt made");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = test::freeLoopbackPort();
    if (!port) return port.error();
    auto server = test::ServerProcess::startWithArgs(
        {"--addr", "127.0.0.1:" + std::to_string(*port), "--max-per-ip", limit});
    if (server) return server;
    last = server.error();
  }
  return last;
}

sockaddr_in serverAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = loopback(1);
  return address;
}

// The port a server started with startWithArgs listens on.
std::uint16_t listeningPort(test::ServerProcess& process) {
  // A port of 0 means the process object doesn't know it, so the ports the process really listens
  // on are asked for and the first is taken. A result of 0 tells startServers that there is none.
  if (process.port() != 0) return process.port();
  auto ports = process.listeningPorts();
  return ports.empty() ? 0 : ports.front();
}

// Owns what the phases share. Member order matters: context_ is initialised from loop_, ledger_,
// rng_ and counters_, so these come before it, and tls_ comes before servers_, whose entries keep
// a raw pointer to it. options_ is a reference, so the caller's Options must outlive this object.
class Soak {
 public:
  explicit Soak(const Options& options)
      : options_(options), rng_(options.seed), context_{loop_, ledger_, rng_, counters_, {}, {}, false, options.forgedRecords, 0} {
    for (int i = 2; i <= 5; ++i) context_.memberSources.push_back(loopback(i));
    for (int i = 10; i <= 13; ++i) context_.preUpgradeSources.push_back(loopback(i));
  }
  ~Soak() {
    // The servers go first, before the directory that holds the TLS server's identity is removed.
    servers_.clear();
    if (!configDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(configDir_, ec);
    }
  }

  int run();

 private:
  Result<void> startServers();
  void sample();
  void settle(ServerRun& server, bool forBaseline);
  void progress(const char* phase);
  void printSummary(const std::vector<std::string>& violations);
  bool anyServerDown();

  const Options& options_;
  EventLoop loop_;
  Ledger ledger_;
  Rng rng_;
  Counters counters_;
  Context context_;
  SslCtxPtr tls_;
  std::string configDir_;
  std::vector<ServerRun> servers_;
  RoomShape shape_;
  int roomsPerServer_ = 0;
  int preUpgradePerServer_ = 0;
  std::int64_t maxPerIp_ = 0;
  Clock::time_point loadStart_;
  std::vector<std::string> runViolations_;
};

Result<void> Soak::startServers() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/quorvel-soak-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return Error("mkdtemp failed");
  // Stored at once, so the destructor removes the directory on every early return below.
  configDir_ = dir;
  // The TLS server makes its self-signed identity here, not in the user's configuration.
  ::setenv("XDG_CONFIG_HOME", configDir_.c_str(), 1);
  // The option comes first, then whatever defaultServerBinary finds. The result goes into the
  // environment, as XDG_CONFIG_HOME does, before any server is started, because a child process
  // gets its environment at launch.
  std::string binary = options_.serverBinary.empty() ? defaultServerBinary() : options_.serverBinary;
  ::setenv("QUORVEL_BINARY", binary.c_str(), 1);

  auto context = makeClientContext();
  if (!context) return context.error();
  tls_ = std::move(*context);
  auto hello = clientHelloBytes(tls_.get());
  if (!hello) return hello.error();

  // Plain first, then TLS, each skipped unless its option is set. An error return leaves servers
  // already started in servers_, where the destructor clears them.
  for (bool tls : {false, true}) {
    if ((tls && !options_.tls) || (!tls && !options_.plain)) continue;
    auto process = startServer(tls, maxPerIp_);
    if (!process) return Error::wrap(std::string("starting the ") + (tls ? "TLS" : "plain") + " server", process.error());
    ServerRun run;
    run.side.name = tls ? "tls" : "plain";
    run.process = std::move(*process);
    std::uint16_t port = listeningPort(*run.process);
    if (port == 0) return Error("the TLS server listens on no port we can find");
    run.side.address = serverAddress(port);
    if (tls) {
      run.side.tls = tls_.get();
      run.side.clientHello = *hello;
    }
    run.cold = sampleProcess(run.process->pid());
    servers_.push_back(std::move(run));
  }
  return {};
}

// Raises each server's peak from one reading. Calls come about once a second during the load, so a
// shorter spike can go unseen. A failed reading is skipped, or its zeros would be taken for
// figures.
void Soak::sample() {
  for (ServerRun& server : servers_) {
    ProcFigures now = sampleProcess(server.process->pid());
    if (!now.ok) continue;
    server.peak.ok = true;
    server.peak.descriptors = std::max(server.peak.descriptors, now.descriptors);
    server.peak.rssKiB = std::max(server.peak.rssKiB, now.rssKiB);
  }
}

// Waits, bounded, until the server's descriptors and memory are back (after the load) or
// stop changing (for the baseline).
void Soak::settle(ServerRun& server, bool forBaseline) {
  // Running into the deadline is no error here: the latest reading is stored all the same, and
  // run() compares it with the limits.
  auto deadline = Clock::now() + settleLimit;
  ProcFigures last = sampleProcess(server.process->pid());
  int steady = 0;
  while (Clock::now() < deadline) {
    // The condition never holds, so this is a 250 ms pause during which the event loop still
    // serves the client connections.
    loop_.runUntil([] { return false; }, milliseconds(250));
    ProcFigures now = sampleProcess(server.process->pid());
    // When the process can't be read any more, last keeps the reading before this one.
    if (!now.ok) break;
    if (forBaseline) {
      // Only descriptors are compared, as memory may keep drifting. One change sets the count back
      // to 0, so eight equal comparisons in a row are needed, 8 * 250 ms.
      steady = now.descriptors == last.descriptors ? steady + 1 : 0;
      last = now;
      if (steady >= 8) break;  // two seconds without a change
    } else {
      last = now;
      // Both figures must be within their limits in the same reading. With a baseline of 20
      // descriptors, 22 is accepted and 23 keeps waiting.
      if (now.descriptors <= server.baseline.descriptors + descriptorSlack &&
          now.rssKiB <= rssLimitKiB(server.baseline.rssKiB)) {
        break;
      }
    }
  }
  (forBaseline ? server.baseline : server.after) = last;
}

// Visits all servers without stopping at the first, so that each one that ended gets its own
// violation. Every call adds to runViolations_, so it isn't a plain query.
bool Soak::anyServerDown() {
  bool down = false;
  for (ServerRun& server : servers_) {
    if (!server.process->running()) {
      runViolations_.push_back("the " + server.side.name + " server ended: " + server.process->howEnded());
      down = true;
    }
  }
  return down;
}

void Soak::progress(const char* phase) {
  // Returning here also saves the /proc readings below, which serve the progress line alone.
  if (options_.quiet) return;
  auto elapsed = std::chrono::duration_cast<seconds>(Clock::now() - loadStart_).count();
  std::string line = "soak: " + std::string(phase) + " " + std::to_string(elapsed) + " s: " +
                     std::to_string(ledger_.messagesSent()) + " messages, " + std::to_string(ledger_.deliveries()) +
                     " deliveries, " + std::to_string(counters_.connectionsOpened) + " connections, " +
                     std::to_string(ledger_.earlyViolations().size()) + " violations";
  for (ServerRun& server : servers_) {
    ProcFigures now = sampleProcess(server.process->pid());
    line += "; " + server.side.name + " " + std::to_string(now.descriptors) + " fds " + mebibytes(now.rssKiB);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

int Soak::run() {
  raiseFileLimit();
  int servers = (options_.plain ? 1 : 0) + (options_.tls ? 1 : 0);
  // Needs at least one of plain and tls, since this divides by the number of servers.
  int perServer = options_.connections / servers;
  // About 55 percent of the connections are room members and the rest pre-upgrade slots. With 500
  // per server and, say, 10 members a room: 500 * 55 / 100 = 275, so 27 rooms with 270 members,
  // which leaves 230 slots. The minimums of 2 rooms and 10 slots can lift a small run above the
  // number asked for.
  roomsPerServer_ = std::max(2, perServer * 55 / 100 / shape_.perRoom());
  preUpgradePerServer_ = std::max(10, perServer - roomsPerServer_ * shape_.perRoom());
  // Three times what one member address holds at a time, so the load itself is never refused.
  std::int64_t perAddress = (roomsPerServer_ * shape_.perRoom() + 3) / 4;
  // An explicit option wins, and 0 means derive it. For 270 members, (270 + 3) / 4 rounds up to 68
  // per address, and 3 * 68 + 16 gives a limit of 220.
  maxPerIp_ = options_.maxPerIp != 0 ? options_.maxPerIp : 3 * perAddress + 16;

  if (auto started = startServers(); !started) {
    std::fprintf(stderr, "quorvel-soak: %s\n", started.error().message().c_str());
    return 2;
  }

  // Warm-up: a little of everything, so that the baseline holds what a server keeps once it
  // has served at all (event loop rings, allocator arenas, TLS state) and no more.
  {
    // Local to this block, so the warm-up's rooms and faults are destroyed before the baseline is
    // taken. Their messages and connections do stay in ledger_ and counters_, which are not reset,
    // so the summary includes them.
    std::vector<std::unique_ptr<RoomLoad>> rooms;
    std::vector<std::unique_ptr<PreUpgradeFaults>> faults;
    for (ServerRun& server : servers_) {
      rooms.push_back(std::make_unique<RoomLoad>(context_, server.side, 1, shape_));
      if (auto joined = rooms.back()->join(joinLimit); !joined) {
        std::fprintf(stderr, "quorvel-soak: warm-up: %s\n", joined.error().message().c_str());
        return 2;
      }
      rooms.back()->start();
      faults.push_back(std::make_unique<PreUpgradeFaults>(context_, server.side, 10));
      faults.back()->start();
    }
    loop_.runUntil([] { return false; }, warmUp);
    // Set before the stop() calls, since the rooms and faults share this context.
    context_.stopping = true;
    for (auto& r : rooms) r->stop();
    for (auto& f : faults) f->stop();
    loop_.runUntil([&] { return std::all_of(rooms.begin(), rooms.end(), [](auto& r) { return r->quiet(); }); },
                   drainLimit);
    loop_.runUntil([&] { return ledger_.caughtUp(); }, drainLimit);
    for (auto& r : rooms) {
      if (auto left = r->leave(leaveLimit); !left) runViolations_.push_back("warm-up: " + left.error().message());
    }
    // The load below uses the same context, so the flag has to be cleared first.
    context_.stopping = false;
  }
  for (ServerRun& server : servers_) settle(server, true);
  // Peaks start from the baseline, so a peak is never reported below it, even if no sample
  // succeeds.
  for (ServerRun& server : servers_) server.peak = server.baseline;

  // The load.
  for (ServerRun& server : servers_) {
    // servers_ doesn't grow after startServers, so server.side keeps its address while the loads
    // exist.
    server.rooms = std::make_unique<RoomLoad>(context_, server.side, roomsPerServer_, shape_);
    server.preUpgrade = std::make_unique<PreUpgradeFaults>(context_, server.side, preUpgradePerServer_);
  }
  // All servers' members join before loadStart_ is taken, so joining doesn't eat into the load's
  // duration.
  for (ServerRun& server : servers_) {
    if (auto joined = server.rooms->join(joinLimit); !joined) {
      std::fprintf(stderr, "quorvel-soak: %s\n", joined.error().message().c_str());
      return 2;
    }
  }
  loadStart_ = Clock::now();
  for (ServerRun& server : servers_) {
    server.rooms->start();
    server.preUpgrade->start();
  }
  auto loadEnd = loadStart_ + seconds(options_.durationSeconds);
  auto nextReport = loadStart_ + seconds(10);
  while (Clock::now() < loadEnd) {
    // Steps of at most a second; the last one is cut short so that the load ends on time.
    loop_.runUntil([] { return false; }, std::min<Clock::duration>(seconds(1), loadEnd - Clock::now()));
    sample();
    if (Clock::now() >= nextReport) {
      progress("load");
      // Advances from the planned time and not from now, so a late report doesn't shift the later
      // ones.
      nextReport += seconds(10);
    }
    // A dead server ends the load early, but the drain, the checks and the summary still run.
    if (anyServerDown()) break;
  }

  // The faults stop; the churners leave; every message still on its way arrives.
  context_.stopping = true;
  for (ServerRun& server : servers_) {
    server.rooms->stop();
    server.preUpgrade->stop();
  }
  bool quiet = loop_.runUntil(
      [&] { return std::all_of(servers_.begin(), servers_.end(), [](ServerRun& s) { return s.rooms->quiet(); }); },
      drainLimit);
  if (!quiet) runViolations_.push_back("the churners and faulty members didn't finish within the drain limit");
  // The result is dropped on purpose: reaching the limit adds no violation here, and
  // ledger_.verify() is asked at the end.
  loop_.runUntil([&] { return ledger_.caughtUp(); }, drainLimit);
  // Anything arriving late (a duplicate) would still be counted.
  loop_.runUntil([] { return false; }, seconds(1));
  progress("drained");
  for (ServerRun& server : servers_) {
    if (auto left = server.rooms->leave(leaveLimit); !left) runViolations_.push_back(left.error().message());
  }

  // Back to baseline: descriptors and memory, then every address slot.
  for (ServerRun& server : servers_) {
    // The load's descriptors are given time to go first, because the slot check below can only
    // pass once every slot is free again.
    settle(server, false);
    if (server.after.descriptors > server.baseline.descriptors + descriptorSlack) {
      runViolations_.push_back(server.side.name + " server: " + std::to_string(server.after.descriptors) +
                               " descriptors open after the load, baseline " +
                               std::to_string(server.baseline.descriptors));
    }
    if (server.after.rssKiB > rssLimitKiB(server.baseline.rssKiB)) {
      runViolations_.push_back(server.side.name + " server: resident memory " + mebibytes(server.after.rssKiB) +
                               " after the load, baseline " + mebibytes(server.baseline.rssKiB) + ", allowed " +
                               mebibytes(rssLimitKiB(server.baseline.rssKiB)));
    }
  }
  for (ServerRun& server : servers_) {
    // One address after another, each with its full maxPerIp_ connections plus one.
    for (in_addr source : context_.memberSources) {
      auto probed = probeAddressSlots(loop_, server.side, source, maxPerIp_, probeLimit);
      if (!probed) {
        runViolations_.push_back("address slots: " + probed.error().message());
      } else {
        // Only an address that passed counts: with a limit of 220 and four good addresses this
        // reaches 880.
        server.slotsChecked += maxPerIp_;
      }
    }
    // settle() overwrites after, while the summary should show the state following the load. So
    // that reading is put aside and restored once the descriptors have been checked again.
    ProcFigures before = server.after;
    settle(server, false);
    if (server.after.descriptors > server.baseline.descriptors + descriptorSlack) {
      runViolations_.push_back(server.side.name + " server: " + std::to_string(server.after.descriptors) +
                               " descriptors open after the address-slot check, baseline " +
                               std::to_string(server.baseline.descriptors));
    }
    server.after = before;
  }
  // Called for the violations it adds; this catches a server that ended after the load loop.
  anyServerDown();

  std::vector<std::string> violations = runViolations_;
  for (std::string& v : ledger_.verify()) violations.push_back(std::move(v));
  printSummary(violations);
  return violations.empty() ? 0 : 1;
}

// The casts are there because printf needs an exact type match, and the type behind std::int64_t
// and std::uint64_t differs between platforms.
void Soak::printSummary(const std::vector<std::string>& violations) {
  const Counters& c = counters_;
  std::printf("quorvel-soak: %d s of load against %zu server(s), seed %llu\n", options_.durationSeconds,
              servers_.size(), static_cast<unsigned long long>(options_.seed));
  std::printf("  rooms: %d per server, %d members each (1 observer, %d stable senders, %d stable readers, "
              "%d churner and %d faulty slots); %d pre-upgrade slots per server; --max-per-ip %lld\n",
              roomsPerServer_, shape_.perRoom(), shape_.stableSenders, shape_.stableReaders, shape_.churners,
              shape_.faulty, preUpgradePerServer_, static_cast<long long>(maxPerIp_));
  std::printf("  connections opened: %llu (churn cycles %llu, member connections that never got in %llu, of them "
              "429 %llu)\n",
              static_cast<unsigned long long>(c.connectionsOpened), static_cast<unsigned long long>(c.churnCycles),
              static_cast<unsigned long long>(c.connectFailures), static_cast<unsigned long long>(c.refused429));
  std::printf("  messages sent: %llu (relayed for sure %llu, maybe %llu, never sent whole %llu); deliveries "
              "checked: %llu\n",
              static_cast<unsigned long long>(ledger_.messagesSent()),
              static_cast<unsigned long long>(ledger_.messagesSent(Certainty::relayed)),
              static_cast<unsigned long long>(ledger_.messagesSent(Certainty::maybe)),
              static_cast<unsigned long long>(ledger_.messagesSent(Certainty::never)),
              static_cast<unsigned long long>(ledger_.deliveries()));
  auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("  faults after the upgrade: stalled readers %llu (cut off by the server %llu), resets mid-message %llu, "
              "malformed frames %llu, oversized messages %llu (expected close codes seen %llu), abrupt closes %llu, "
              "forged TLS records %llu\n",
              n(c.stalledReaders), n(c.stalledDropped), n(c.resetsMidMessage), n(c.malformedFrames),
              n(c.oversizedMessages), n(c.expectedCloses), n(c.abruptCloses), n(c.forgedRecords));
  std::printf("  faults before the upgrade: slow heads %llu, big unfinished heads %llu, heads finished late %llu, "
              "silent connections %llu, abandoned TLS handshakes %llu (closed by the server first %llu)\n",
              n(c.slowHeads), n(c.bigUnfinishedHeads), n(c.lateHeads), n(c.silentConnections), n(c.halfHandshakes),
              n(c.preUpgradeClosedByServer));
  for (const ServerRun& s : servers_) {
    std::printf("  %s server: descriptors %lld at start, baseline %lld, peak %lld, after %lld (allowed %lld); "
                "RSS %s at start, baseline %s, peak %s, after %s (allowed %s); address slots: %lld admitted "
                "from %zu addresses, one more refused each\n",
                s.side.name.c_str(), static_cast<long long>(s.cold.descriptors),
                static_cast<long long>(s.baseline.descriptors), static_cast<long long>(s.peak.descriptors),
                static_cast<long long>(s.after.descriptors),
                static_cast<long long>(s.baseline.descriptors + descriptorSlack), mebibytes(s.cold.rssKiB).c_str(),
                mebibytes(s.baseline.rssKiB).c_str(), mebibytes(s.peak.rssKiB).c_str(), mebibytes(s.after.rssKiB).c_str(),
                mebibytes(rssLimitKiB(s.baseline.rssKiB)).c_str(), static_cast<long long>(s.slotsChecked),
                context_.memberSources.size());
  }
  if (violations.empty()) {
    std::printf("  violations: none\n");
    return;
  }
  std::printf("  violations: %zu\n", violations.size());
  for (const std::string& v : violations) std::printf("    %s\n", v.c_str());
}

}  // namespace

int runSoak(const Options& options) {
  Soak soak(options);
  int status = soak.run();
  // Pushes the summary out before Soak's destructor takes down the servers and the directory.
  std::fflush(stdout);
  return status;
}

}  // namespace quorvel::soak
