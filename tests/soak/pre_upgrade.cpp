/*
 * Keeps a set of slots busy with connections that stop short of a WebSocket upgrade. Each slot
 * runs a loop on the event loop's timers: cycle picks a kind and connects, onOpen sends what that
 * kind sends and arms endTimer_, and finish or onEnd leads through again to the next cycle. The
 * loop ends once context_.stopping is set, because cycle and again both check it, so the flag must
 * be set before stop is called.
 */
#include "soak/pre_upgrade.h"

#include "soak/peer.h"

namespace quorvel::soak {
namespace {

using std::chrono::milliseconds;

// A request head without its final empty line; dribbled in pieces, then padded.
constexpr std::string_view unfinishedHead =
    "GET /ws?room=soak-slow&alias=slow HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";

}  // namespace

class PreUpgradeSlot final : public PeerHandler {
 public:
  PreUpgradeSlot(Context& context, const ServerSide& server, std::size_t index)
      : context_(context), server_(server), index_(index), peer_(context.loop, *this) {}

  void cycle() {
    if (context_.stopping) return;
    bool tls = server_.tls != nullptr;
    kind_ = static_cast<Kind>(context_.rng.between(0, tls ? 4 : 3));
    PeerTarget target;
    target.server = server_.address;
    // Slots share sources when there are fewer sources than slots: with 3 sources, slot 4 uses
    // source 1. The list must not be empty.
    target.source = context_.preUpgradeSources[index_ % context_.preUpgradeSources.size()];
    // Heads on the TLS server come after a finished handshake; half handshakes are raw bytes.
    target.tls = kind_ == Kind::halfHandshake ? nullptr : server_.tls;
    target.webSocket = false;
    letGo_ = false;
    sent_ = 0;
    ++context_.counters.connectionsOpened;
    peer_.start(target, "");
  }

  void stop() {
    context_.loop.cancel(timer_);
    context_.loop.cancel(endTimer_);
    peer_.abort();
  }

  void onOpen(Peer&) override {
    // Every kind lets go within 8 s, below any deadline a server might set for heads.
    auto hold = context_.rng.millis(1000, 8000);
    switch (kind_) {
      case Kind::slowHead:
        ++context_.counters.slowHeads;
        dribble();
        break;
      case Kind::bigHead: {
        ++context_.counters.bigUnfinishedHeads;
        std::string head(unfinishedHead);
        head += "X-Padding: ";
        head.append(static_cast<std::size_t>(context_.rng.between(16 * 1024, 256 * 1024)), 'p');
        peer_.sendBytes(head);
        break;
      }
      case Kind::lateHead:
        ++context_.counters.lateHeads;
        hold = context_.rng.millis(1000, 4000);
        dribble();
        break;
      case Kind::silent:
        ++context_.counters.silentConnections;
        break;
      case Kind::halfHandshake: {
        ++context_.counters.halfHandshakes;
        std::string_view hello = server_.clientHello;
        peer_.sendBytes(context_.rng.chance(0.7) ? hello : hello.substr(0, hello.size() / 2));
        break;
      }
    }
    endTimer_ = context_.loop.after(hold, [this] { finish(); });
  }

  void onEnd(Peer&, EndReason) override {
    context_.loop.cancel(timer_);
    context_.loop.cancel(endTimer_);
    // An end counts as the server's doing only if release hasn't run. A late head is left out
    // because its connection is meant to be closed by the server.
    if (!letGo_ && kind_ != Kind::lateHead) ++context_.counters.preUpgradeClosedByServer;
    again();
  }

 private:
  // halfHandshake must stay last: cycle draws 0 to 3 on a server without TLS, which leaves it out.
  enum class Kind { slowHead, bigHead, lateHead, silent, halfHandshake };

  void dribble() {
    std::size_t piece = static_cast<std::size_t>(context_.rng.between(1, 8));
    std::string bytes;
    for (std::size_t i = 0; i < piece; ++i) {
      std::size_t at = sent_++;
      // The head is 129 bytes long, so padding starts at position 129 and line feeds fall at 159,
      // 199 and so on. Two never follow each other, so the padding can't form the empty line that
      // would end the head.
      bytes.push_back(at < unfinishedHead.size() ? unfinishedHead[at] : (at % 40 == 39 ? '\n' : 'x'));
    }
    peer_.sendBytes(bytes);
    timer_ = context_.loop.after(context_.rng.millis(150, 600), [this] { dribble(); });
  }

  void finish() {
    context_.loop.cancel(timer_);
    if (kind_ == Kind::lateHead) {
      // The head ends at last, without a key: the server refuses the upgrade and closes.
      peer_.sendBytes("\r\nX-Late: yes\r\n\r\n");
      // At most 4 s of hold plus these 3 s make 7 s, which keeps this kind within the 8 s too.
      endTimer_ = context_.loop.after(milliseconds(3000), [this] { release(false); });
      return;
    }
    release(context_.rng.chance(0.5));
  }

  void release(bool hard) {
    letGo_ = true;
    peer_.stop(hard);
    again();
  }

  void again() {
    if (context_.stopping) return;
    // The pause reuses the dribble's timer_, so finish and onEnd cancel the dribble before they
    // get here.
    timer_ = context_.loop.after(context_.rng.millis(50, 400), [this] { cycle(); });
  }

  Context& context_;
  const ServerSide& server_;
  std::size_t index_;
  Peer peer_;
  Kind kind_ = Kind::silent;
  EventLoop::TimerId timer_ = 0;
  EventLoop::TimerId endTimer_ = 0;
  std::size_t sent_ = 0;
  bool letGo_ = false;
};

PreUpgradeFaults::PreUpgradeFaults(Context& context, const ServerSide& server, int slots) : context_(context) {
  for (int i = 0; i < slots; ++i) {
    slots_.push_back(std::make_unique<PreUpgradeSlot>(context, server, static_cast<std::size_t>(i)));
  }
}

PreUpgradeFaults::~PreUpgradeFaults() = default;

void PreUpgradeFaults::start() {
  // These timers aren't kept, so stop can't cancel them; one that fires late finds stopping set in
  // cycle and does nothing.
  for (auto& slot : slots_) context_.loop.after(context_.rng.millis(0, 3000), [s = slot.get()] { s->cycle(); });
}

void PreUpgradeFaults::stop() {
  for (auto& slot : slots_) slot->stop();
}

}  // namespace quorvel::soak
