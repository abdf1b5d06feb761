#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/envelope.h"

namespace quorvel::broker {

// What the channel table asks of its driver (the sockets, the timers) and of its user (the
// rooms): its commands out. Called from inside the table's events, which never re-enter.
class TableOutput {
 public:
  virtual ~TableOutput() = default;
  // On the shard's subscribing connection.
  virtual void subscribe(std::size_t shard, const std::string& channel) = 0;
  virtual void unsubscribe(std::size_t shard, const std::string& channel) = 0;
  // On the shard's publishing connection: `body` is the envelope and the frame; the reply
  // goes to publishedTo(shard, id, ...).
  virtual void publish(std::size_t shard, std::uint64_t id, const std::string& channel,
                       const std::shared_ptr<const std::string>& body) = 0;
  // Asks how many subscribers `channel` has (answered by counted()).
  virtual void count(std::size_t shard, const std::string& channel) = 0;
  // Asks for recount(shard) in a short while.
  virtual void countLater(std::size_t shard) = 0;
  // `channel`'s subscription holds: every message published from now on comes to us.
  virtual void confirmed(const std::string& channel) = 0;
  // Another server's message; the frame is message[offset..].
  virtual void deliver(const std::string& channel, std::string message, std::size_t offset) = 0;
  // Our publication `id` came back (it is published, and this is its place in the channel's
  // order), or was given up (it went nowhere).
  virtual void echoed(std::uint64_t id) = 0;
  virtual void dropped(std::uint64_t id) = 0;
  // Another server's message arrived twice: the repeat was dropped.
  virtual void duplicate(const std::string& channel) = 0;
  // `count` messages of another server never arrived on `channel`.
  virtual void lost(const std::string& channel, std::uint64_t count) = 0;
  // A message on `channel` that is none of ours (no envelope).
  virtual void foreign(const std::string& channel) = 0;
  // Redis ended our subscription to `channel` on its own: its slot moved; the table waits
  // for assignSlots().
  virtual void slotMoved(std::size_t shard, const std::string& channel) = 0;
  // The shard became reachable (both connections up) or stopped being so.
  virtual void reachable(std::size_t shard, bool up) = 0;
};

// The connections a shard has: each fails, and comes back, on its own.
enum class Role { publisher, subscriber };

// The channels of this server and the shards they live on, as a pure state machine: events
// in (wanted, unwanted, published, a connection up or lost, subscribed, message, moved, the
// outage limit), commands out (TableOutput). No sockets, no clock of its own: time comes with
// the events that need it.
//
// Rules. A channel is subscribed while wanted (rooms with members here) or while one of our
// publications on it is on its way. A publication is written only once its channel's
// subscription is confirmed and its publishing connection is up, so it always comes back; it
// is written again when the publishing connection was lost before Redis answered it, or the
// channel moved to another shard: a repeat that reaches Redis twice is dropped by every
// receiver (the sequence in its envelope), and its second echo finds nothing. When the
// subscription is lost, what Redis had answered counts as come back at once (it was
// published before anything the next subscription can bring), and the channel is
// subscribed again only once Redis has answered what was still on its way: each of those
// counts as come back when answered, or is written again if the publishing connection fails
// first. So every server hands out a channel's messages in one order, each at most once. After our
// subscription was lost, a channel's publications also wait until its subscribers are as many
// as before (the other servers are back) or the settle limit has passed. Past the outage limit
// a shard's held publications are dropped, and so is anything published to it until it is
// reachable again.
//
// Once subscribed, the table greets the channel (an envelope of publication 0 without a
// body): the other servers learn that it is there, so that after an outage they wait for it
// to be back before their held messages go, and where its run stands, so that a loss of its
// last messages is counted too.
class ChannelTable {
 public:
  using Clock = std::chrono::steady_clock;

  ChannelTable(TableOutput& out, ServerId server, std::size_t shards, std::chrono::milliseconds settleLimit);

  // The shard of every slot (cluster mode: 16384 slots); empty: every channel on shard 0.
  // Channels whose shard changes move (see moved()).
  void assignSlots(std::vector<std::uint16_t> slotShards, std::size_t shards, Clock::time_point now);
  std::size_t shardOf(const std::string& channel) const;
  std::size_t shardCount() const { return shards_.size(); }
  bool isReachable(std::size_t shard) const { return shard < shards_.size() && shards_[shard].up(); }
  bool isConfirmed(const std::string& channel) const;
  bool isWanted(const std::string& channel) const;
  std::size_t heldCount() const { return publications_.size(); }
  ServerId server() const { return server_; }

  // Events.
  void want(const std::string& channel);
  void unwant(const std::string& channel);
  // `body` (envelopeHeaderBytes left free at its front for the envelope, then the frame) goes
  // out on `channel`; `id` is reported once, by echoed or dropped.
  void publish(std::uint64_t id, const std::string& channel, std::string body);
  void connectionUp(std::size_t shard, Role role, Clock::time_point now);
  void connectionLost(std::size_t shard, Role role);
  // Redis confirmed a SUBSCRIBE, or an UNSUBSCRIBE: ours, or (an unsubscription nobody asked
  // for) its own, when a sharded channel's slot moved.
  void subscribed(std::size_t shard, const std::string& channel, Clock::time_point now);
  void unsubscribed(std::size_t shard, const std::string& channel);
  void message(std::size_t shard, const std::string& channel, std::string payload);
  // Redis's reply to publication `id`: it is published, and reached `receivers` subscribers.
  void publishedTo(std::size_t shard, std::uint64_t id, long long receivers);
  void counted(std::size_t shard, const std::string& channel, long long subscribers, Clock::time_point now);
  void recount(std::size_t shard, Clock::time_point now);
  // Redis refused publication `id` (MOVED, CLUSTERDOWN): written again after the next
  // assignSlots().
  void publicationRefused(std::uint64_t id);
  // Redis refused to subscribe us on `shard` to the channels of `slot` (MOVED): subscribed
  // again after the next assignSlots().
  void subscriptionRefused(std::size_t shard, std::uint16_t slot);
  // A MOVED answer said `slot` is served by `shard`: its channels move there at once, and
  // what waits is written there, without waiting for a whole new slot table.
  void moved(std::uint16_t slot, std::size_t shard, Clock::time_point now);
  // The shard stayed unreachable for the outage limit: its held publications are dropped;
  // returns how many.
  std::size_t outageLimit(std::size_t shard);

 private:
  struct Mark {  // the last message heard from one other server on a channel
    ServerId server{};
    std::uint64_t incarnation = 0;
    std::uint64_t sequence = 0;
  };
  struct Channel {
    std::size_t shard = 0;
    int wanted = 0;            // rooms with members here (one at a time, but counted)
    std::size_t pending = 0;   // our publications not back yet
    bool subscribing = false;  // the last command sent for it was SUBSCRIBE
    int outstanding = 0;       // (un)subscriptions not confirmed yet
    bool confirmed = false;    // subscribed, and Redis said so: publications come back
    bool settled = true;       // publications may go: the other servers are subscribed again
    bool counting = false;     // a count of its subscribers is on its way
    std::size_t unsure = 0;    // publications whose echo was lost with the subscription, not
                               // yet answered: the channel is subscribed again after them
    long long receivers = 0;   // subscribers our last publication reached (ourselves included)
    Clock::time_point settleBy{};  // publications go after this even if subscribers are missing
    std::uint64_t incarnation = 0;
    std::uint64_t sequence = 0;  // of our last publication on it
    std::vector<Mark> marks;     // other servers heard from on it (a few)
  };
  struct Publication {
    std::string channel;
    std::shared_ptr<const std::string> body;
    std::uint64_t sequence = 0;  // in the channel's run
    bool sent = false;
    bool acknowledged = false;  // Redis answered the PUBLISH: it is in the channel's order
    bool unsure = false;        // sent, and its echo lost with the subscription
  };
  struct Shard {
    bool publisher = false;
    bool subscriber = false;
    bool givenUp = false;  // past the outage limit, until it is reachable again
    bool up() const { return publisher && subscriber; }
  };
  static constexpr std::size_t maxMarks = 64;

  Channel& entry(const std::string& name);
  void subscribeIfPossible(const std::string& name, Channel& channel);
  void sendIfReady(std::uint64_t id, Publication& publication);
  void sendReady(const std::string& name);
  void sendReadyOn(std::size_t shard);
  void countSubscribers(std::size_t shard);
  void tidy(const std::string& name);
  void setShard(std::size_t shard, Role role, bool up);
  void moveTo(const std::string& name, Channel& channel, std::size_t shard);
  void forgetSubscription(Channel& channel);
  std::size_t shardOfPublication(const Publication& publication) const;
  // Reports the publication as come back and forgets it.
  void comeBack(std::map<std::uint64_t, Publication>::iterator it);
  void resendAfterMove(const std::string& name, Channel& channel);
  void greet(const std::string& name, const Channel& channel);
  long long knownSubscribers(const Channel& channel) const;

  TableOutput& out_;
  const ServerId server_;
  const std::chrono::milliseconds settleLimit_;
  std::vector<Shard> shards_;
  std::vector<std::uint16_t> slotShards_;
  std::uint64_t nextIncarnation_ = 0;
  std::unordered_map<std::string, Channel> channels_;
  std::map<std::uint64_t, Publication> publications_;  // in the order they were published
};

// The Redis Cluster slot of a key: CRC16 (XMODEM) of the key, or of its {hash tag}, mod 16384.
std::uint16_t keySlot(std::string_view key);
inline constexpr std::size_t clusterSlots = 16384;

}  // namespace quorvel::broker
