/*
 * Carries room messages between servers over Redis channels. publish parks a frame in waiting_
 * under a sequence number and sends it; onEcho later hands it to the local members, while
 * onDropped gives it up, and both release it for the sender. Another server's message comes in
 * through onMessage, which checks it and broadcasts it from its own ArrivedFrame. waitingMu_
 * guards just the map and is let go before the link or a room is called.
 */
#include "relay/cluster.h"

#include <atomic>
#include <optional>

#include "common/limits.h"
#include "common/log.h"
#include "common/quote.h"
#include "ws/frame_codec.h"

namespace quorvel::relay {
namespace {

// Another server's message: this server's one copy, shared by its members' writers and freed
// by the last of them.
class ArrivedFrame final : public Fanout {
 public:
  // The base starts with no bytes because storage_ is built after it; the view must point into the
  // moved-in string, as moving a short string changes where its characters lie.
  ArrivedFrame(std::string storage, std::size_t offset) : Fanout({}), storage_(std::move(storage)) {
    setBytes(std::string_view(storage_).substr(offset));
  }
  void addRecipients(std::size_t count) override { pending_.fetch_add(count, std::memory_order_relaxed); }
  void release() noexcept override {
    // acq_rel makes what the other writers did with the frame happen before the delete.
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  // Private, so that the frame can live only on the heap and end only through release().
  ~ArrivedFrame() = default;
  std::string storage_;
  std::atomic<std::size_t> pending_{1};  // the distributor's own, dropped after the hand-out
};

// The longest relayed payload: the largest message behind the longest alias a request head
// can carry, and ": ".
constexpr std::uint64_t maxRelayedPayload = limits::maxMessageBytes + limits::maxHeadBytes + 2;

}  // namespace

// Room "a:b" under prefix "p" gives "p:a%3Ab". Escaping '%' as well keeps a room literally named
// "a%3Ab" apart, as "p:a%253Ab".
std::string channelName(const std::string& prefix, const std::string& room) {
  std::string out = prefix;
  out.reserve(prefix.size() + 1 + room.size());
  out += ':';
  for (char c : room) {
    if (c == ':') out += "%3A";
    else if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

std::optional<std::string> roomName(const std::string& prefix, const std::string& channel) {
  // The size test comes first so that channel[prefix.size()] exists.
  if (channel.size() <= prefix.size() || channel.compare(0, prefix.size(), prefix) != 0 || channel[prefix.size()] != ':')
    return std::nullopt;
  std::string room;
  for (std::size_t i = prefix.size() + 1; i < channel.size(); ++i) {
    char c = channel[i];
    if (c == ':') return std::nullopt;
    if (c != '%') {
      room += c;
      continue;
    }
    // substr stops at the end of the text, so a cut-off "%3" matches neither escape and is
    // refused, as is "%3a": a room has just one accepted spelling.
    std::string_view escape = std::string_view(channel).substr(i, 3);
    if (escape == "%3A") room += ':';
    else if (escape == "%25") room += '%';
    else return std::nullopt;
    i += 2;
  }
  return room;
}

bool isRelayedFrame(std::string_view frame) {
  if (frame.size() < 2 || static_cast<unsigned char>(frame[0]) != 0x81) return false;
  unsigned char second = static_cast<unsigned char>(frame[1]);
  if (second & 0x80) return false;  // masked
  std::uint64_t length = second & 0x7f;
  std::size_t header = 2;
  if (length == 126 || length == 127) {
    std::size_t extra = length == 126 ? 2 : 8;
    if (frame.size() < 2 + extra) return false;
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(frame[2 + i]);
    header += extra;
  }
  // The header comparison refuses a length not in its shortest form, such as 5 written in the
  // two-byte form. The size checks above keep the subtraction from wrapping.
  return length <= maxRelayedPayload && header == ws::frameHeaderSize(length) && frame.size() - header == length;
}

Cluster::Cluster(Registry& rooms, broker::RedisLink& link, std::string prefix, std::function<void(bool)> reachableChanged)
    : rooms_(rooms), link_(link), prefix_(std::move(prefix)), reachableChanged_(std::move(reachableChanged)) {}

void Cluster::publish(const std::string& room, std::shared_ptr<Member> sender, Fanout& frame) {
  std::uint64_t sequence = link_.nextSequence();
  {
    std::lock_guard lock(waitingMu_);
    // Stored before the link sees the message: an echo that found no entry would return early, and
    // the sender's release would never come.
    waiting_.emplace(sequence, Waiting{room, std::move(sender), &frame});
  }
  link_.publish(sequence, channelOf(room), frame.bytes());
}

std::optional<std::string> Cluster::roomOf(const std::string& channel) const { return roomName(prefix_, channel); }

void Cluster::onMessage(const std::string& channel, std::string message, std::size_t bodyOffset) {
  if (!isRelayedFrame(std::string_view(message).substr(bodyOffset))) {
    log::line("redis: dropped a malformed message on " + quote(channel));
    return;
  }
  auto name = roomOf(channel);
  if (!name) return;
  auto room = rooms_.find(*name);
  if (!room) return;
  auto* frame = new ArrivedFrame(std::move(message), bodyOffset);
  room->broadcast(nullptr, *frame);
  // Drops the count the frame was created with, which kept it alive through the broadcast; with no
  // recipients this deletes it.
  frame->release();
}

// Finding and erasing under one lock means that a second call for the same sequence gets nothing
// and can't release the frame twice.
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
  // Needed even when the room is gone by now, since the sender waits for this count.
  entry->frame->release();
}

void Cluster::onDropped(std::uint64_t sequence) {
  if (std::optional<Waiting> entry = takeWaiting(sequence)) entry->frame->release();
}

void Cluster::onLost(const std::string& channel, std::uint64_t count) {
  auto name = roomOf(channel);
  log::line("redis: room " + quote(name ? *name : channel) + " lost " + std::to_string(count) +
            (count == 1 ? " message" : " messages") + " of another server");
}

void Cluster::onReachable(bool anyShard) {
  anyReachable_.store(anyShard, std::memory_order_relaxed);
  if (reachableChanged_) reachableChanged_(anyShard);
}

// Closes the members of just those rooms whose channel falls on `shard`, and returns how many were
// told to close.
std::size_t Cluster::onOutageLimit(std::size_t shard) {
  // Clients reconnect on 1012, perhaps to a server that still reaches Redis.
  auto members = rooms_.snapshot([&](const std::string& room) { return link_.shardOf(channelOf(room)) == shard; }).members;
  for (auto& member : members) member->closeWith(ws::closeServiceRestart, "service restart");
  return members.size();
}

}  // namespace quorvel::relay
