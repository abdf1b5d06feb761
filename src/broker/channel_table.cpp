/*
 * Keeps the subscription of each channel and this server's publications in step with Redis, across
 * lost connections and moved slots. Calls report events, and the table answers through out_. A
 * publication is written once its channel is confirmed and settled, and stays in publications_
 * until it comes back; a loss or move before that can make it unsent again. Messages of other
 * servers are compared with one mark per server to find repeats and gaps. out_ is called while
 * references into the maps are held, so it must not call back into the table.
 */
#include "broker/channel_table.h"

#include <algorithm>

namespace quorvel::broker {

// At least one shard exists, so index 0, which shardOf() falls back to, is valid.
ChannelTable::ChannelTable(TableOutput& out, ServerId server, std::size_t shards,
                           std::chrono::milliseconds settleLimit)
    : out_(out), server_(server), settleLimit_(settleLimit), shards_(std::max<std::size_t>(shards, 1)) {}

// Until a table covering all slots is assigned, every channel belongs to shard 0.
std::size_t ChannelTable::shardOf(const std::string& channel) const {
  if (slotShards_.size() != clusterSlots) return 0;
  return slotShards_[keySlot(channel)];
}

bool ChannelTable::isWanted(const std::string& channel) const {
  auto it = channels_.find(channel);
  return it != channels_.end() && it->second.wanted > 0;
}

bool ChannelTable::isConfirmed(const std::string& channel) const {
  auto it = channels_.find(channel);
  return it != channels_.end() && it->second.confirmed;
}

// The least number of subscribers to expect: the receivers last reported, or the servers heard
// here plus this one if that is more. Two marks and 2 receivers give 3.
long long ChannelTable::knownSubscribers(const Channel& channel) const {
  return std::max(channel.receivers, static_cast<long long>(channel.marks.size()) + 1);
}

ChannelTable::Channel& ChannelTable::entry(const std::string& name) {
  auto [it, created] = channels_.try_emplace(name);
  if (created) {
    it->second.shard = shardOf(name);
    // Numbers rise over the life of the table, so a channel erased and created again has a higher
    // incarnation, and receivers do not take its restarted sequence for repeats.
    it->second.incarnation = ++nextIncarnation_;
  }
  return it->second;
}

// Without an entry the result is one past the last shard, which equals no valid index.
std::size_t ChannelTable::shardOfPublication(const Publication& publication) const {
  auto it = channels_.find(publication.channel);
  return it == channels_.end() ? shards_.size() : it->second.shard;
}

void ChannelTable::setShard(std::size_t shard, Role role, bool up) {
  Shard& s = shards_[shard];
  // Only a change of the combined state is reported, not each connection's own. Coming up also
  // ends the refusal that outageLimit() began.
  bool before = s.up();
  (role == Role::publisher ? s.publisher : s.subscriber) = up;
  if (s.up() == before) return;
  if (s.up()) s.givenUp = false;
  out_.reachable(shard, s.up());
}

void ChannelTable::want(const std::string& name) {
  Channel& channel = entry(name);
  ++channel.wanted;
  subscribeIfPossible(name, channel);
  // A channel confirmed earlier gets no new confirmation from Redis, so the caller is answered at
  // once.
  if (channel.confirmed) out_.confirmed(name);
}

void ChannelTable::unwant(const std::string& name) {
  auto it = channels_.find(name);
  if (it == channels_.end() || it->second.wanted == 0) return;
  --it->second.wanted;
  tidy(name);
}

// The body must start with envelopeHeaderBytes of spare room, which the header overwrites in
// place. The id must be new, and not 0, which marks greetings. Ids also have to rise:
// publications_ is ordered by id, and sending in that order keeps a channel's sequence rising,
// where receivers would drop a lower number as a repeat.
void ChannelTable::publish(std::uint64_t id, const std::string& name, std::string body) {
  if (shards_[shardOf(name)].givenUp || body.size() < envelopeHeaderBytes) return out_.dropped(id);
  Channel& channel = entry(name);
  // A pending publication alone is reason enough to subscribe, as its echo is what completes it.
  ++channel.pending;
  std::string header = envelopeHeader(Origin{server_, id, channel.incarnation, ++channel.sequence});
  body.replace(0, header.size(), header);
  auto [it, inserted] = publications_.emplace(
      id, Publication{name, std::make_shared<const std::string>(std::move(body)), channel.sequence});
  subscribeIfPossible(name, channel);
  sendIfReady(id, it->second);
}

void ChannelTable::connectionUp(std::size_t shard, Role role, Clock::time_point now) {
  if (shard >= shards_.size()) return;
  setShard(shard, role, true);
  if (role == Role::subscriber) {
    // Publications are not sent here: they wait for subscribed() to confirm their channel.
    for (auto& [name, channel] : channels_)
      if (channel.shard == shard) subscribeIfPossible(name, channel);
    return;
  }
  (void)now;
  countSubscribers(shard);
  sendReadyOn(shard);
}

// The answers still due died with the connection or no longer matter, so outstanding returns to
// zero. With no other subscriber known the channel counts as settled at once; otherwise publishing
// waits for a new count.
void ChannelTable::forgetSubscription(Channel& channel) {
  channel.subscribing = channel.confirmed = channel.counting = false;
  channel.outstanding = 0;
  channel.settled = knownSubscribers(channel) <= 1;
}

void ChannelTable::connectionLost(std::size_t shard, Role role) {
  if (shard >= shards_.size()) return;
  setShard(shard, role, false);
  if (role == Role::publisher) {
    // What Redis had not answered may or may not have reached it: written again once the
    // connection is back; a repeat is dropped by the receivers.
    for (auto& [id, publication] : publications_) {
      // An acknowledged publication has reached Redis and only waits for its echo, so it is not
      // written again.
      if (shardOfPublication(publication) != shard || publication.acknowledged) continue;
      publication.sent = false;
      if (publication.unsure) {
        publication.unsure = false;
        --channels_[publication.channel].unsure;
      }
    }
    for (auto& [name, channel] : channels_)
      if (channel.shard == shard) {
        // The answer to a pending count is lost too; left set, the flag would keep
        // countSubscribers() from asking again.
        channel.counting = false;
        subscribeIfPossible(name, channel);
      }
    return;
  }
  // The subscription is gone with its unread messages. Our publications among them that
  // Redis had answered are published: they come back now, before anything of the next
  // subscription; those not answered yet hold the channel's next subscription back.
  std::vector<std::uint64_t> answered;
  for (auto& [id, publication] : publications_) {
    if (shardOfPublication(publication) != shard || !publication.sent) continue;
    if (publication.acknowledged) answered.push_back(id);
    else if (!publication.unsure) {
      publication.unsure = true;
      ++channels_[publication.channel].unsure;
    }
  }
  // Collected first because comeBack() erases from the map that the loop above walks.
  for (std::uint64_t id : answered) comeBack(publications_.find(id));
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& channel = it->second;
    if (channel.shard == shard) {
      forgetSubscription(channel);
      if (channel.wanted == 0 && channel.pending == 0) {
        it = channels_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// Completes one publication and reports it. The id and channel are taken before the erase, after
// which the iterator is invalid. The channel entry stays even with nothing left pending, so
// callers tidy or sweep afterwards.
void ChannelTable::comeBack(std::map<std::uint64_t, Publication>::iterator it) {
  const std::uint64_t id = it->first;
  Channel& channel = channels_[it->second.channel];
  if (it->second.unsure) --channel.unsure;
  --channel.pending;
  publications_.erase(it);
  out_.echoed(id);
}

void ChannelTable::subscribed(std::size_t shard, const std::string& name, Clock::time_point now) {
  auto it = channels_.find(name);
  if (it == channels_.end() || it->second.shard != shard) return;  // from before a move
  Channel& channel = it->second;
  // outstanding counts subscribe and unsubscribe commands not yet answered. After subscribe,
  // unsubscribe, subscribe it is 3, and the first answer only lowers it to 2; the channel is
  // confirmed when the last one arrives.
  if (channel.outstanding > 0) --channel.outstanding;
  if (channel.outstanding == 0 && channel.subscribing && !channel.confirmed) {
    channel.confirmed = true;
    if (!channel.settled) channel.settleBy = now + settleLimit_;
    out_.confirmed(name);
    // The greeting goes out ahead of waiting publications, so that other servers learn the
    // position before the next numbered message.
    greet(name, channel);
    countSubscribers(shard);
    sendReady(name);
  }
  tidy(name);
}

void ChannelTable::unsubscribed(std::size_t shard, const std::string& name) {
  auto it = channels_.find(name);
  if (it == channels_.end() || it->second.shard != shard) return;
  Channel& channel = it->second;
  if (channel.outstanding == 0 && channel.subscribing) {
    // Not asked for: the slot moved away. Subscribed again where assignSlots() puts it.
    resendAfterMove(name, channel);
    forgetSubscription(channel);
    out_.slotMoved(shard, name);
    return;
  }
  if (channel.outstanding > 0) --channel.outstanding;
  tidy(name);
}

void ChannelTable::message(std::size_t shard, const std::string& name, std::string payload) {
  (void)shard;  // a message counts wherever it came from: repeats are recognised below
  // Handles the echo of our own publication, a greeting, or a numbered message of another server,
  // in that order of tests.
  auto it = channels_.find(name);
  if (it == channels_.end()) return;  // after our unsubscription
  Channel& channel = it->second;
  auto opened = openEnvelope(payload);
  if (!opened) return out_.foreign(name);
  const Origin& origin = opened->origin;
  if (origin.server == server_) {
    if (origin.publication == 0) return;  // our greeting
    auto own = publications_.find(origin.publication);
    if (own == publications_.end() || own->second.channel != name) return;  // its second echo
    // The echo completes the publication; if it was the last reason to stay subscribed, tidy()
    // unsubscribes.
    comeBack(own);
    return tidy(name);
  }
  const bool greeting = origin.publication == 0;
  // A greeting is a bare header, and numbered messages start at 1; anything else is not of this
  // protocol.
  if (greeting ? payload.size() != opened->bodyOffset : origin.sequence == 0) return out_.foreign(name);
  auto mark = std::find_if(channel.marks.begin(), channel.marks.end(),
                           [&](const Mark& m) { return m.server == origin.server; });
  // Once maxMarks servers are known, messages of a further one are still delivered, but without a
  // mark its repeats and gaps go unnoticed.
  if (mark == channel.marks.end()) {
    // The first word heard from that server here: what came before is not ours to count.
    if (channel.marks.size() < maxMarks) channel.marks.push_back(Mark{origin.server, origin.incarnation, origin.sequence});
    if (!greeting) out_.deliver(name, std::move(payload), opened->bodyOffset);
    return;
  }
  // A greeting tells where the run stands: a message numbered as much was published.
  if (origin.incarnation < mark->incarnation ||
      (origin.incarnation == mark->incarnation && origin.sequence <= mark->sequence))
    return greeting ? void() : out_.duplicate(name);
  // With the mark at 4, message 7 has 6 before it, so 2 are missing; a greeting of 7 makes it 3. A
  // newer incarnation counts from zero: if its first message heard is 3, then 2 are missing.
  const std::uint64_t before = greeting ? origin.sequence : origin.sequence - 1;  // published before it
  const std::uint64_t heard = origin.incarnation == mark->incarnation ? mark->sequence : 0;
  const std::uint64_t missing = before > heard ? before - heard : 0;
  mark->incarnation = origin.incarnation;
  mark->sequence = origin.sequence;
  if (missing > 0) out_.lost(name, missing);
  if (!greeting) out_.deliver(name, std::move(payload), opened->bodyOffset);
}

void ChannelTable::publishedTo(std::size_t shard, std::uint64_t id, long long receivers) {
  auto it = publications_.find(id);
  // Greetings have no entry and end here, as do late answers for publications that came back or
  // were reset to unsent.
  if (it == publications_.end() || !it->second.sent) return;
  Publication& publication = it->second;
  // Copied because comeBack() erases the publication that owns the string, and the name is needed
  // after it.
  std::string name = publication.channel;
  Channel& channel = channels_[name];
  if (channel.shard == shard) channel.receivers = receivers;
  publication.acknowledged = true;
  if (!publication.unsure) return;
  // Published before the subscription that will follow: it comes back now.
  comeBack(it);
  // Only when the last doubtful publication is answered may the channel subscribe, so that none
  // can come back a second time through the new subscription.
  if (channel.unsure == 0) subscribeIfPossible(name, channel);
  tidy(name);
}

void ChannelTable::counted(std::size_t shard, const std::string& name, long long subscribers, Clock::time_point now) {
  auto it = channels_.find(name);
  if (it == channels_.end() || it->second.shard != shard) return;
  Channel& channel = it->second;
  channel.counting = false;
  if (channel.settled || !channel.confirmed) return;
  // Settled when the expected subscribers are back or the time limit has passed, so a server that
  // left for good cannot block publishing. If 3 are expected, an answer of 2 before settleBy leads
  // to another count later.
  if (subscribers >= knownSubscribers(channel) || now >= channel.settleBy) {
    channel.settled = true;
    return sendReady(name);
  }
  out_.countLater(shard);
}

void ChannelTable::recount(std::size_t shard, Clock::time_point now) {
  (void)now;
  if (shard < shards_.size()) countSubscribers(shard);
}

std::size_t ChannelTable::outageLimit(std::size_t shard) {
  if (shard >= shards_.size() || shards_[shard].up()) return 0;
  // From here publish() drops at once for this shard, until setShard() sees it up again.
  shards_[shard].givenUp = true;
  std::vector<std::uint64_t> dropped;
  std::vector<std::string> touched;
  for (auto it = publications_.begin(); it != publications_.end();) {
    auto channel = channels_.find(it->second.channel);
    if (channel == channels_.end() || channel->second.shard != shard) {
      ++it;
      continue;
    }
    --channel->second.pending;
    dropped.push_back(it->first);
    touched.push_back(std::move(it->second.channel));
    it = publications_.erase(it);
  }
  // Reported after the loop, when the map is no longer being walked. A name may be in the list
  // several times; tidy() does nothing for a channel that is already gone.
  for (std::uint64_t id : dropped) out_.dropped(id);
  for (const std::string& name : touched) tidy(name);
  return dropped.size();
}

void ChannelTable::assignSlots(std::vector<std::uint16_t> slotShards, std::size_t shards, Clock::time_point now) {
  (void)now;
  slotShards_ = std::move(slotShards);
  // The list grows before any channel moves, since moveTo() indexes it, and never shrinks, so
  // older shard numbers stay valid.
  if (shards > shards_.size()) shards_.resize(shards);
  for (auto& [name, channel] : channels_) {
    std::size_t shard = shardOf(name);
    if (shard != channel.shard) moveTo(name, channel, shard);
    else subscribeIfPossible(name, channel);
  }
  // Also picks up publications that publicationRefused() set back to unsent on channels that did
  // not move.
  for (auto& [id, publication] : publications_) sendIfReady(id, publication);
}

// Only marks it unsent; a later pass over the publications, such as the one in assignSlots(),
// writes it again.
void ChannelTable::publicationRefused(std::uint64_t id) {
  auto it = publications_.find(id);
  if (it != publications_.end()) it->second.sent = it->second.acknowledged = false;
}

void ChannelTable::subscriptionRefused(std::size_t shard, std::uint16_t slot) {
  for (auto& [name, channel] : channels_)
    if (channel.shard == shard && channel.subscribing && !channel.confirmed && keySlot(name) == slot)
      forgetSubscription(channel);
}

void ChannelTable::moved(std::uint16_t slot, std::size_t shard, Clock::time_point now) {
  if (slotShards_.size() != clusterSlots || slot >= clusterSlots) return;
  // Changes one slot in a copy and takes the same path as a full assignment; shard + 1 makes room
  // for a shard not known before.
  std::vector<std::uint16_t> next = slotShards_;
  next[slot] = static_cast<std::uint16_t>(shard);
  assignSlots(std::move(next), shard + 1, now);
}

void ChannelTable::moveTo(const std::string& name, Channel& channel, std::size_t shard) {
  // The old shard's confirmations are ignored from now on (they name another shard).
  if (channel.subscribing && shards_[channel.shard].subscriber) out_.unsubscribe(channel.shard, name);
  channel.shard = shard;
  resendAfterMove(name, channel);
  forgetSubscription(channel);
  subscribeIfPossible(name, channel);
}

void ChannelTable::greet(const std::string& name, const Channel& channel) {
  // Publication 0, not tracked: its echo is ignored, a lost greeting only costs its news.
  if (!shards_[channel.shard].publisher) return;
  // Where the run stands: what is written goes before the greeting, what waits after it.
  std::uint64_t published = channel.sequence;
  for (const auto& [id, publication] : publications_)
    if (publication.channel == name && !publication.sent) published = std::min(published, publication.sequence - 1);
  out_.publish(channel.shard, 0, name,
               std::make_shared<const std::string>(envelopeHeader(Origin{server_, 0, channel.incarnation, published})));
}

void ChannelTable::resendAfterMove(const std::string& name, Channel& channel) {
  // Whatever has not come back is written again where the channel is now; a copy that made
  // it before the move is dropped by the receivers as a repeat.
  for (auto& [id, publication] : publications_) {
    if (publication.channel != name) continue;
    publication.sent = publication.acknowledged = publication.unsure = false;
  }
  // Cleared along with the flags, or subscribeIfPossible() would go on holding the channel back.
  channel.unsure = 0;
}

// Does nothing when a subscription exists or is under way, so it can be called after any change.
// An unsure publication blocks it because its echo might or might not arrive through the new
// subscription.
void ChannelTable::subscribeIfPossible(const std::string& name, Channel& channel) {
  if (channel.subscribing || channel.unsure > 0 || !shards_[channel.shard].subscriber) return;
  if (channel.wanted == 0 && channel.pending == 0) return;
  channel.subscribing = true;
  channel.confirmed = false;
  ++channel.outstanding;
  out_.subscribe(channel.shard, name);
}

void ChannelTable::sendIfReady(std::uint64_t id, Publication& publication) {
  if (publication.sent) return;
  auto it = channels_.find(publication.channel);
  if (it == channels_.end()) return;
  const Channel& channel = it->second;
  // Unconfirmed, we could miss our own echo; unsettled, other servers may not be subscribed again
  // and would miss the message.
  if (!shards_[channel.shard].publisher || !channel.confirmed || !channel.settled) return;
  publication.sent = true;
  publication.acknowledged = false;
  out_.publish(channel.shard, id, publication.channel, publication.body);
}

void ChannelTable::sendReady(const std::string& name) {
  for (auto& [id, publication] : publications_)
    if (publication.channel == name) sendIfReady(id, publication);
}

void ChannelTable::sendReadyOn(std::size_t shard) {
  for (auto& [id, publication] : publications_) {
    auto it = channels_.find(publication.channel);
    if (it != channels_.end() && it->second.shard == shard) sendIfReady(id, publication);
  }
}

void ChannelTable::countSubscribers(std::size_t shard) {
  if (!shards_[shard].publisher) return;
  for (auto& [name, channel] : channels_) {
    // The counting flag allows one open question per channel; counted() clears it.
    if (channel.shard != shard || !channel.confirmed || channel.settled || channel.counting) continue;
    channel.counting = true;
    out_.count(shard, name);
  }
}

// Unsubscribes a channel nobody needs and erases it once no answer is due. Erased earlier, a late
// answer could be credited to a new entry of the same name. References to the entry may be invalid
// after this call.
void ChannelTable::tidy(const std::string& name) {
  auto it = channels_.find(name);
  if (it == channels_.end()) return;
  Channel& channel = it->second;
  if (channel.wanted > 0 || channel.pending > 0) return;
  if (channel.subscribing && shards_[channel.shard].subscriber) {
    channel.subscribing = channel.confirmed = false;
    ++channel.outstanding;
    out_.unsubscribe(channel.shard, name);
  }
  if (!channel.subscribing && channel.outstanding == 0) channels_.erase(it);
}

// Computes the Redis Cluster slot, which has to match the server's own result. Only a non-empty
// part between the first '{' and the next '}' is hashed, so "{a}x" and "{a}y" share a slot, while
// "{}x" is hashed whole.
std::uint16_t keySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // CRC-16 with polynomial 0x1021 and a start value of 0, highest bit first.
  std::uint16_t crc = 0;
  for (unsigned char byte : key) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return static_cast<std::uint16_t>(crc % clusterSlots);
}

}  // namespace quorvel::broker
