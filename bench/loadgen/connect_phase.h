#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "scenario.h"

namespace quorvel::bench {

// How a ConnectPhase starts its connects.
struct ConnectPacing {
  uint32_t firstId = 0;   // connection i carries the id firstId + i
  double perSecond = 0;   // connects started per second at most (0: only the concurrency)
  // A refused upgrade (a 503 while the server has lost its Redis) is tried again this many
  // times, retryDelayNs later, as a client would; each refusal still counts.
  int refusedRetries = 0;
  int64_t retryDelayNs = 500'000'000;
};

// Opens a population of connections with a bounded number of connects in flight, as a
// real crowd arrives rather than as one SYN flood. The scenario's handler forwards its
// onOpen/onEnd calls here while active() is true. Either run() drives the loop itself, or
// the caller runs its loop and calls pump() after each turn.
class ConnectPhase {
 public:
  using ResourceFor = std::function<std::string(uint32_t id)>;
  // Where a connection comes from; by default the setup's source addresses in turn.
  using SourceFor = std::function<in_addr(uint32_t id)>;

  ConnectPhase(Setup& setup, std::vector<std::unique_ptr<Connection>>& connections, ResourceFor resource,
               ConnectPacing pacing = {}, SourceFor source = {});

  // Runs until every connection is open or failed, or timeoutSeconds passed (the
  // stragglers count as failed). Returns the elapsed seconds.
  double run(double timeoutSeconds);
  // The same from the caller's loop: begin(), then pump() after every turn until it says
  // every connection opened or failed.
  void begin();
  bool pump();

  bool active() const { return active_; }
  void opened() { --inFlight_; ++opened_; }
  void failed(const Connection& connection, EndReason reason);

  uint32_t openedCount() const { return opened_; }
  uint32_t failedCount() const { return failed_; }
  uint64_t refusedCount() const { return refused_; }  // upgrades refused and tried again
  // "upgrade refused (errno 0)" for the first failure, empty when none.
  const std::string& firstFailure() const { return firstFailure_; }
  const std::string& firstRefusal() const { return firstRefusal_; }
  double elapsedSeconds() const;
  // connected, connect_failures and first_connect_failure (when there was one).
  void report(Report& report) const;

 private:
  void startConnection(uint32_t index);

  Setup& setup_;
  std::vector<std::unique_ptr<Connection>>& connections_;
  ResourceFor resource_;
  ConnectPacing pacing_;
  SourceFor source_;
  bool active_ = false;
  int64_t startNs_ = 0;
  uint32_t next_ = 0;
  uint32_t inFlight_ = 0;
  uint32_t opened_ = 0;
  uint32_t failed_ = 0;
  uint64_t refused_ = 0;
  std::string firstFailure_;
  std::string firstRefusal_;
  struct Retry {
    int64_t dueNs;
    uint32_t index;
  };
  std::vector<Retry> retries_;  // in order of due time
  std::vector<uint8_t> retried_;  // per connection, with refusedRetries only
};

}  // namespace quorvel::bench
