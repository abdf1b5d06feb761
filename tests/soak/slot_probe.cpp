/*
 * Opens maxPerIp connections from one source address and then one more, and succeeds only if the
 * first ones all open and the last is refused with 429. probeAddressSlots runs the event loop
 * while Probe acts on its callbacks: launch() keeps a small window of pending upgrades filled,
 * onOpen counts an admission and launches again, and onEnd settles the outcome. Admitted peers
 * stay open meanwhile, since each has to hold its slot for the extra one to be refused.
 */
#include "soak/slot_probe.h"

#include <arpa/inet.h>

#include <memory>
#include <vector>

#include "soak/peer.h"

namespace quorvel::soak {
namespace {

// Few enough pending upgrades per address that no limit on unfinished connections applies.
constexpr int pendingAtOnce = 8;

class Probe final : public PeerHandler {
 public:
  Probe(EventLoop& loop, const ServerSide& server, in_addr source, std::int64_t maxPerIp)
      : loop_(loop), maxPerIp_(maxPerIp) {
    target_.server = server.address;
    target_.source = source;
    target_.tls = server.tls;
  }

  void launch() {
    while (pending_ < pendingAtOnce && launched_ < maxPerIp_) open();
    // The extra upgrade waits until the others are all admitted; with one still pending, the 429
    // could land on that one instead. With maxPerIp_ 20, eight go out at once, admissions open the
    // rest, and the 20th admission opens number 21.
    if (launched_ == maxPerIp_ && admitted_ == maxPerIp_ && !extraLaunched_) {
      extraLaunched_ = true;
      open();
    }
  }
  bool finished() const { return !failure_.empty() || extraAnswered_; }
  const std::string& failure() const { return failure_; }
  std::int64_t admitted() const { return admitted_; }
  void closeAll() {
    for (auto& peer : peers_) peer->abort();
  }

  void onOpen(Peer&) override {
    --pending_;
    if (extraLaunched_) {
      failure_ = "connection " + std::to_string(maxPerIp_ + 1) + " was admitted too";
      return;
    }
    ++admitted_;
    launch();
  }
  void onEnd(Peer& peer, EndReason reason) override {
    --pending_;
    if (extraLaunched_ && reason == EndReason::refused && peer.refusedStatus() == 429) {
      extraAnswered_ = true;
      return;
    }
    // The first failure is kept; later endings don't overwrite it.
    if (failure_.empty()) {
      failure_ = "connection " + std::to_string(admitted_ + 1) + " of " + std::to_string(maxPerIp_) +
                 (extraLaunched_ ? " (the one over the limit)" : "") + " failed: " + endReasonText(reason) +
                 (peer.refusedStatus() != 0 ? " " + std::to_string(peer.refusedStatus()) : "");
    }
  }

 private:
  void open() {
    peers_.push_back(std::make_unique<Peer>(loop_, *this));
    ++pending_;
    ++launched_;
    peers_.back()->start(target_, "/ws?room=soak-probe&alias=probe");
  }

  EventLoop& loop_;
  PeerTarget target_;
  std::int64_t maxPerIp_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::int64_t launched_ = 0;
  std::int64_t admitted_ = 0;
  int pending_ = 0;
  bool extraLaunched_ = false;
  bool extraAnswered_ = false;
  std::string failure_;
};

}  // namespace

Result<void> probeAddressSlots(EventLoop& loop, const ServerSide& server, in_addr source, std::int64_t maxPerIp,
                               Clock::duration limit) {
  Probe probe(loop, server, source, maxPerIp);
  probe.launch();
  bool done = loop.runUntil([&] { return probe.finished(); }, limit);
  probe.closeAll();
  char address[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &source, address, sizeof address);
  std::string who = server.name + " server, from " + address + ": ";
  // A failure also makes finished() true, so it is looked at before done.
  if (!probe.failure().empty()) return Error(who + probe.failure());
  if (!done) {
    return Error(who + "only " + std::to_string(probe.admitted()) + " of " + std::to_string(maxPerIp) +
                 " connections admitted (or no answer over the limit) in time");
  }
  return {};
}

}  // namespace quorvel::soak
