#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "soak/event_loop.h"
#include "soak/ledger.h"

struct ssl_ctx_st;

namespace quorvel::soak {

// The soak's random choices, reproducible from --seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // A whole number in [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
  }
  std::chrono::milliseconds millis(std::int64_t low, std::int64_t high) {
    return std::chrono::milliseconds(between(low, high));
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }

 private:
  std::mt19937_64 engine_;
};

// What the soak did, for the summary.
struct Counters {
  std::uint64_t connectionsOpened = 0;  // connect() calls that reached the server
  std::uint64_t churnCycles = 0;        // members that joined, talked and left with a close frame
  std::uint64_t connectFailures = 0;    // member connections that never got their 101
  std::uint64_t refused429 = 0;         // of those, refused for the address limit
  std::uint64_t stalledReaders = 0;
  std::uint64_t stalledDropped = 0;     // stalled readers the server cut off
  std::uint64_t resetsMidMessage = 0;
  std::uint64_t malformedFrames = 0;
  std::uint64_t oversizedMessages = 0;
  std::uint64_t expectedCloses = 0;     // close 1002/1009 seen where they were due
  std::uint64_t abruptCloses = 0;
  std::uint64_t forgedRecords = 0;
  std::uint64_t slowHeads = 0;
  std::uint64_t bigUnfinishedHeads = 0;
  std::uint64_t lateHeads = 0;          // slow heads finished at last (a plain request)
  std::uint64_t halfHandshakes = 0;
  std::uint64_t silentConnections = 0;
  std::uint64_t preUpgradeClosedByServer = 0;  // let go by the server before we did
};

// One server under test, as the clients see it.
struct ServerSide {
  std::string name;          // "plain", "TLS"
  sockaddr_in address{};
  ssl_ctx_st* tls = nullptr;  // null for the plain server
  std::string clientHello;    // a ClientHello for half handshakes (TLS only)
};

// What every part of the soak shares; all of it is used from the loop's thread only.
struct Context {
  EventLoop& loop;
  Ledger& ledger;
  Rng& rng;
  Counters& counters;
  std::vector<in_addr> memberSources;      // addresses room members connect from
  std::vector<in_addr> preUpgradeSources;  // addresses of slow heads and half handshakes
  bool stopping = false;                   // the load is over: start nothing new
  bool forgedRecords = false;              // faulty TLS members may send a forged record
  std::size_t nextSource = 0;

  in_addr memberSource() { return memberSources[nextSource++ % memberSources.size()]; }
};

}  // namespace quorvel::soak
