#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "scenario.h"

namespace quorvel::bench {

// Opens a population of connections with a bounded number of connects in flight, as a
// real crowd arrives rather than as one SYN flood. The scenario's handler forwards its
// onOpen/onEnd calls here while active() is true.
class ConnectPhase {
 public:
  using ResourceFor = std::function<std::string(uint32_t index)>;

  ConnectPhase(Setup& setup, std::vector<std::unique_ptr<Connection>>& connections, ResourceFor resource)
      : setup_(setup), connections_(connections), resource_(std::move(resource)) {}

  // Runs until every connection is open or failed, or timeoutSeconds passed (the
  // stragglers count as failed). Returns the elapsed seconds.
  double run(double timeoutSeconds);

  bool active() const { return active_; }
  void opened() { --inFlight_; ++opened_; }
  void failed(const Connection& connection, EndReason reason);

  uint32_t openedCount() const { return opened_; }
  uint32_t failedCount() const { return failed_; }
  // "upgrade refused (errno 0)" for the first failure, empty when none.
  const std::string& firstFailure() const { return firstFailure_; }

 private:
  Setup& setup_;
  std::vector<std::unique_ptr<Connection>>& connections_;
  ResourceFor resource_;
  bool active_ = false;
  uint32_t next_ = 0;
  uint32_t inFlight_ = 0;
  uint32_t opened_ = 0;
  uint32_t failed_ = 0;
  std::string firstFailure_;
};

}  // namespace quorvel::bench
