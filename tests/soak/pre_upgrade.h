#pragma once
#include <memory>
#include <vector>

#include "soak/context.h"

namespace quorvel::soak {

class PreUpgradeSlot;

// Connections that never finish their upgrade, over and over: request heads sent a few
// bytes at a time, big heads without an end, heads finished late, silent connections and,
// on the TLS server, handshakes abandoned after the ClientHello. Each lets go of its
// connection by itself within 8 s, so no server deadline is needed for them to end.
class PreUpgradeFaults {
 public:
  PreUpgradeFaults(Context& context, const ServerSide& server, int slots);
  ~PreUpgradeFaults();
  PreUpgradeFaults(const PreUpgradeFaults&) = delete;
  PreUpgradeFaults& operator=(const PreUpgradeFaults&) = delete;

  void start();
  // Closes every connection at once.
  void stop();

 private:
  Context& context_;
  std::vector<std::unique_ptr<PreUpgradeSlot>> slots_;
};

}  // namespace quorvel::soak
