#include "relay/cluster.h"

#include <optional>

#include <atomic>

#include "ws/frame_codec.h"

namespace quorvel::relay {
namespace {

// Another server's message: this server's one copy, shared by its members' writers and freed
// by the last of them.
class ArrivedFrame final : public Fanout {
 public:
  ArrivedFrame(std::string storage, std::size_t offset) : Fanout({}), storage_(std::move(storage)) {
    setBytes(std::string_view(storage_).substr(offset));
  }
  void addRecipients(std::size_t count) override { pending_.fetch_add(count, std::memory_order_relaxed); }
  void release() noexcept override {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~ArrivedFrame() = default;
  std::string storage_;
  std::atomic<std::size_t> pending_{1};  // the distributor's own, dropped after the hand-out
};

}  // namespace

Cluster::Cluster(Registry& rooms, broker::Link& link, std::string prefix)
    : rooms_(rooms), link_(link), prefix_(std::move(prefix) + ":") {}

void Cluster::publish(const std::string& room, std::shared_ptr<Member> sender, Fanout& frame) {
  std::uint64_t sequence = link_.nextSequence();
  {
    std::lock_guard lock(waitingMu_);
    waiting_.emplace(sequence, Waiting{room, std::move(sender), &frame});
  }
  link_.publish(sequence, channelOf(room), frame.bytes());
}

std::shared_ptr<Room> Cluster::roomOf(const std::string& channel) const {
  if (channel.size() < prefix_.size() || channel.compare(0, prefix_.size(), prefix_) != 0) return nullptr;
  return rooms_.find(channel.substr(prefix_.size()));
}

void Cluster::onMessage(const std::string& channel, std::string message, std::size_t bodyOffset) {
  auto room = roomOf(channel);
  if (!room) return;
  auto* frame = new ArrivedFrame(std::move(message), bodyOffset);
  room->broadcast(nullptr, *frame);
  frame->release();
}

std::optional<Cluster::Waiting> Cluster::takeWaiting(std::uint64_t sequence) {
  std::lock_guard lock(waitingMu_);
  auto it = waiting_.find(sequence);
  if (it == waiting_.end()) return std::nullopt;
  Waiting entry = std::move(it->second);
  waiting_.erase(it);
  return entry;
}

void Cluster::onEcho(std::uint64_t sequence) {
  std::optional<Waiting> entry = takeWaiting(sequence);
  if (!entry) return;
  if (auto room = rooms_.find(entry->room)) room->broadcast(entry->sender.get(), *entry->frame);
  entry->frame->release();
}

void Cluster::onDropped(std::uint64_t sequence) {
  if (std::optional<Waiting> entry = takeWaiting(sequence)) entry->frame->release();
}

void Cluster::onOutageLimit() {
  // Clients reconnect on 1012, perhaps to a server that still reaches Redis.
  for (auto& member : rooms_.snapshot().members) member->closeWith(ws::closeServiceRestart, "service restart");
}

}  // namespace quorvel::relay
