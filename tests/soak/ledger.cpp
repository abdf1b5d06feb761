/*
 * Keeps the books of a soak run and compares what each member received with what was sent. Rooms,
 * members and messages live in three vectors and their ids are indexes into them, so entries are
 * never removed, and a room must exist before its members and a member before its messages. A
 * payload can be recomputed from its id, which lets received() check an arrival by itself and
 * store only ids that passed. verify() then turns the observer's arrivals in each room into
 * positions and measures the other members against them.
 */
#include "soak/ledger.h"

#include <algorithm>
#include <charconv>

namespace quorvel::soak {
namespace {

constexpr std::int64_t absent = -1;

// Depends on nothing but id and index, so the receiving side needs no copy of the payload. For id
// 3 and index 3 the sum is 21 + 3 = 24, 'y'; index 4 gives 'z' and index 5 wraps to 'a'.
char fillerAt(Ledger::MessageId id, std::size_t index) {
  return static_cast<char>('a' + (id * 7 + index) % 26);
}

std::string describe(Ledger::MessageId id) { return "#" + std::to_string(id); }
std::string describeMember(Ledger::MemberId member) { return Ledger::aliasOf(member); }

}  // namespace

const char* certaintyText(Certainty certainty) {
  switch (certainty) {
    case Certainty::relayed: return "relayed";
    case Certainty::maybe: return "maybe";
    case Certainty::never: return "never";
  }
  return "?";
}

std::uint32_t Ledger::addRoom(std::string name) {
  rooms_.push_back(Room{std::move(name), UINT32_MAX, {}, {}});
  return static_cast<std::uint32_t>(rooms_.size() - 1);
}

// A room has one observer slot: adding a second observer replaces the first, and the checks then
// follow the later one.
Ledger::MemberId Ledger::addMember(std::uint32_t room, MemberKind kind) {
  auto id = static_cast<MemberId>(members_.size());
  members_.push_back(Member{room, kind, {}, {}});
  rooms_[room].members.push_back(id);
  if (kind == MemberKind::observer) rooms_[room].observer = id;
  return id;
}

std::string Ledger::newMessage(MemberId sender, Certainty certainty, std::size_t size, MessageId* idOut) {
  MessageId id = messages_.size();
  std::string payload = "#" + std::to_string(id) + ".";
  std::size_t prefix = payload.size();
  // A size no larger than the prefix leaves the prefix whole, so the id can still be read, and the
  // size recorded below is the real length. Id 3 with size 6 gives "#3.yza", with size 1 just
  // "#3.".
  if (size > prefix) {
    payload.resize(size);
    for (std::size_t i = prefix; i < size; ++i) payload[i] = fillerAt(id, i);
  }
  messages_.push_back(Message{sender, certainty, static_cast<std::uint32_t>(payload.size())});
  members_[sender].sent.push_back(id);
  rooms_[members_[sender].room].messages.push_back(id);
  if (idOut != nullptr) *idOut = id;
  return payload;
}

void Ledger::setCertainty(MessageId id, Certainty certainty) { messages_[id].certainty = certainty; }

void Ledger::settleMessagesOf(MemberId sender, Certainty from, Certainty to) {
  for (MessageId id : members_[sender].sent) {
    if (messages_[id].certainty == from) messages_[id].certainty = to;
  }
}

void Ledger::received(MemberId member, std::string_view text) {
  // Counted before the checks, so deliveries() includes rejected messages, while deliveriesTo()
  // doesn't.
  ++deliveries_;
  Member& receiver = members_[member];
  auto fail = [&](const std::string& why) {
    early_.push_back(describeMember(member) + " in " + rooms_[receiver.room].name + " received " + why);
  };
  auto colon = text.find(": #");
  if (colon == std::string_view::npos) {
    fail("a message in no known form (" + std::to_string(text.size()) + " bytes)");
    return;
  }
  std::string_view alias = text.substr(0, colon);
  std::string_view payload = text.substr(colon + 2);
  MessageId id = 0;
  auto [end, ec] = std::from_chars(payload.data() + 1, payload.data() + payload.size(), id);
  // The end test comes before *end, as the digits may run to the last byte. Missing digits or an
  // overflowing number set ec. The bound on id is what lets later code index by the stored ids.
  if (ec != std::errc() || end == payload.data() + payload.size() || *end != '.' || id >= messages_.size()) {
    fail("a message with an unknown id");
    return;
  }
  const Message& message = messages_[id];
  if (alias != aliasOf(message.sender)) {
    fail(describe(id) + " under the alias \"" + std::string(alias) + "\" instead of " + aliasOf(message.sender));
    return;
  }
  if (members_[message.sender].room != receiver.room) {
    fail(describe(id) + " from the room " + rooms_[members_[message.sender].room].name);
    return;
  }
  // Checked before the filler, since a payload cut short would match at each byte it still has.
  if (payload.size() != message.size) {
    fail(describe(id) + " with " + std::to_string(payload.size()) + " bytes instead of " +
         std::to_string(message.size));
    return;
  }
  std::size_t prefix = static_cast<std::size_t>(end - payload.data()) + 1;
  for (std::size_t i = prefix; i < payload.size(); ++i) {
    if (payload[i] != fillerAt(id, i)) {
      fail(describe(id) + " damaged at byte " + std::to_string(i));
      return;
    }
  }
  receiver.received.push_back(id);
}

std::uint64_t Ledger::messagesSent(Certainty certainty) const {
  return static_cast<std::uint64_t>(
      std::count_if(messages_.begin(), messages_.end(), [&](const Message& m) { return m.certainty == certainty; }));
}

std::size_t Ledger::observed(std::uint32_t room) const {
  MemberId observer = rooms_[room].observer;
  return observer == UINT32_MAX ? 0 : members_[observer].received.size();
}

std::size_t Ledger::missingAtObserver(std::uint32_t room) const {
  const Room& r = rooms_[room];
  if (r.observer == UINT32_MAX) return 0;
  std::size_t relayed = 0;
  for (MessageId id : r.messages) relayed += messages_[id].certainty == Certainty::relayed;
  // Only relayed messages are counted on both sides, so "maybe" ones arriving don't hide a loss.
  std::size_t have = 0;
  for (MessageId id : members_[r.observer].received) have += messages_[id].certainty == Certainty::relayed;
  return relayed > have ? relayed - have : 0;
}

bool Ledger::caughtUp() const {
  for (std::uint32_t room = 0; room < rooms_.size(); ++room) {
    const Room& r = rooms_[room];
    if (r.observer == UINT32_MAX) continue;
    if (missingAtObserver(room) != 0) return false;
    std::size_t total = members_[r.observer].received.size();
    for (MemberId m : r.members) {
      const Member& member = members_[m];
      if (member.kind != MemberKind::stable) continue;
      // A stable member gets all the observer got, except its own messages.
      std::size_t own = 0;
      for (MessageId id : member.sent) own += messages_[id].certainty != Certainty::never;
      // Compares counts, not which messages they are: with 10 at the observer and 2 of its own, a
      // member needs 8.
      if (member.received.size() + own < total) return false;
    }
  }
  return true;
}

std::vector<std::string> Ledger::verify(std::size_t limit) {
  std::vector<std::string> out = early_;
  for (const Room& room : rooms_) verifyRoom(room, out);
  // With 53 lines and a limit of 50, the first 50 stay and one more line says that 3 were left
  // out.
  if (out.size() > limit) {
    std::size_t left = out.size() - limit;
    out.resize(limit);
    out.push_back("... and " + std::to_string(left) + " more");
  }
  return out;
}

void Ledger::verifyRoom(const Room& room, std::vector<std::string>& out) {
  auto report = [&](const std::string& text) { out.push_back(room.name + ": " + text); };
  if (room.observer == UINT32_MAX) return;
  const Member& observer = members_[room.observer];

  // The observer's order is the room's order: positions by message id.
  std::vector<std::int64_t> position(messages_.size(), absent);
  for (std::size_t i = 0; i < observer.received.size(); ++i) {
    MessageId id = observer.received[i];
    if (position[id] != absent) {
      report("the observer " + aliasOf(room.observer) + " received " + describe(id) + " twice");
      continue;
    }
    position[id] = static_cast<std::int64_t>(i);
  }
  for (MessageId id : room.messages) {
    const Message& message = messages_[id];
    if (message.certainty == Certainty::relayed && position[id] == absent) {
      report(describe(id) + " from " + aliasOf(message.sender) + " never reached the observer " +
             aliasOf(room.observer));
    }
    if (message.certainty == Certainty::never && position[id] != absent) {
      report(describe(id) + " from " + aliasOf(message.sender) + " was relayed, though it was never sent whole");
    }
    if (message.sender == room.observer) report("the observer sent " + describe(id));
  }

  std::vector<std::uint8_t> seen(messages_.size(), 0);
  for (MemberId m : room.members) {
    if (m == room.observer) continue;
    const Member& member = members_[m];
    std::string who = aliasOf(m);
    // Positions of the member's own messages in the room's order, ascending.
    std::vector<std::int64_t> own;
    for (MessageId id : member.sent) {
      if (position[id] != absent) own.push_back(position[id]);
    }
    // The positions were gathered in sending order, and the binary searches below need them
    // ascending.
    std::sort(own.begin(), own.end());
    auto ownIn = [&](std::int64_t from, std::int64_t to) {  // own positions in [from, to]
      return std::upper_bound(own.begin(), own.end(), to) - std::lower_bound(own.begin(), own.end(), from);
    };

    bool ordered = true;
    // Starts below every position, so the first message passes. It moves only on an accepted
    // message: for positions 0, 2, 1, 3 only the 1 is reported, and the 3 is compared with 2.
    std::int64_t last = absent;
    for (MessageId id : member.received) {
      if (seen[id] != 0) {
        report(who + " received " + describe(id) + " twice");
        ordered = false;
        continue;
      }
      seen[id] = 1;
      if (messages_[id].sender == m) {
        report(who + " received its own " + describe(id));
        ordered = false;
      } else if (messages_[id].certainty == Certainty::never) {
        report(who + " received " + describe(id) + ", which was never sent whole");
        ordered = false;
      } else if (position[id] == absent) {
        report(who + " received " + describe(id) + ", which the observer never got");
        ordered = false;
      } else if (position[id] < last) {
        report(who + " received " + describe(id) + " out of the room's order");
        ordered = false;
      } else {
        last = position[id];
      }
    }
    // The next member needs seen all zero again. Clearing just the entries this member set avoids
    // refilling the whole array, and it has to happen before the continue below.
    for (MessageId id : member.received) seen[id] = 0;
    // After a fault the arithmetic below would only report the same trouble again, and an empty
    // list has no front() or back(). Receiving nothing is reported only for a stable member, and
    // only if the observer got more than that member's own messages.
    if (!ordered || member.received.empty()) {
      if (member.kind == MemberKind::stable && observer.received.size() > own.size() && member.received.empty()) {
        report("the stable member " + who + " received nothing");
      }
      continue;
    }

    // Membership is one interval and each member's frames go out in order, so what a member
    // got is a gap-free stretch of the room's order (its own messages left out).
    std::int64_t first = position[member.received.front()];
    std::int64_t lastPos = position[member.received.back()];
    // Positions 2 to 9 are 8 messages; if one of them is the member's own, 7 are expected. The
    // loop above left distinct, rising positions that aren't its own, so the number received can't
    // exceed this.
    std::int64_t expected = lastPos - first + 1 - ownIn(first, lastPos);
    if (static_cast<std::int64_t>(member.received.size()) != expected) {
      report(who + " lost " + std::to_string(expected - static_cast<std::int64_t>(member.received.size())) +
             " of the messages between " + describe(member.received.front()) + " and " +
             describe(member.received.back()));
      continue;
    }
    // A member was in the room when its own first message went out, so it must have what
    // followed that message up to the last thing it got.
    if (!own.empty() && lastPos > own.front()) {
      // Finds the first position after the member's first message that isn't its own: with own 4
      // and 5, next is 6. If the first thing it got is at 8, it lost 6, which the stretch test
      // misses because that test begins at first.
      std::int64_t next = own.front() + 1;
      while (std::binary_search(own.begin(), own.end(), next)) ++next;
      if (next <= lastPos && first > next) {
        report(who + " lost " + describe(observer.received[static_cast<std::size_t>(next)]) +
               ", sent after its own first message");
      }
    }
    if (member.kind == MemberKind::stable) {
      auto total = static_cast<std::int64_t>(observer.received.size());
      // The stretch test accepts a late start or an early stop, so a stable member is also held to
      // the total: 10 at the observer, 3 its own, 7 wanted.
      std::int64_t wanted = total - static_cast<std::int64_t>(own.size());
      if (static_cast<std::int64_t>(member.received.size()) != wanted) {
        report("the stable member " + who + " received " + std::to_string(member.received.size()) + " of " +
               std::to_string(wanted) + " messages");
      }
    }
  }
}

}  // namespace quorvel::soak
