#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::soak {

// How sure the soak is that the server relayed a message.
enum class Certainty : std::uint8_t {
  relayed,  // sent whole by a member that then behaved: every member present must get it
  maybe,    // sent whole by a member that then broke off: relayed to all or to none
  never,    // never sent whole (cut by a reset, malformed, oversized): nobody may get it
};

// How a member took part; the checks that apply depend on it.
enum class MemberKind : std::uint8_t {
  observer,  // never sends; present before the first and after the last message: the room's order
  stable,    // present as long as the observer; sends, or only reads
  transient, // joins and leaves during the load (churners and members that break off)
};

// Every room, member and message of a soak, and what each member received. Messages carry
// a unique id and the sender's alias, so what arrives can be matched to what was sent; the
// checks run once, after the load, against the observer's order of each room.
class Ledger {
 public:
  using MemberId = std::uint32_t;
  using MessageId = std::uint64_t;

  std::uint32_t addRoom(std::string name);
  const std::string& roomName(std::uint32_t room) const { return rooms_[room].name; }
  std::size_t roomCount() const { return rooms_.size(); }

  MemberId addMember(std::uint32_t room, MemberKind kind);
  // The alias a member joins with; it names the member in every message it sends.
  static std::string aliasOf(MemberId member) { return "m" + std::to_string(member); }

  // Records a message the member is about to send and returns its payload: "#<id>." and
  // filler derived from the id, `size` bytes in all (at least the prefix).
  std::string newMessage(MemberId sender, Certainty certainty, std::size_t size, MessageId* id = nullptr);
  void setCertainty(MessageId id, Certainty certainty);
  // Every message of the member that is `from` becomes `to`.
  void settleMessagesOf(MemberId sender, Certainty from, Certainty to);

  // One data message as the member received it ("alias: payload"). A message that doesn't
  // match what was sent (unknown id, other room, wrong alias, damaged filler) is a violation
  // at once.
  void received(MemberId member, std::string_view text);

  std::uint64_t messagesSent() const { return messages_.size(); }
  std::uint64_t messagesSent(Certainty certainty) const;
  std::uint64_t deliveries() const { return deliveries_; }
  std::uint64_t deliveriesTo(MemberId member) const { return members_[member].received.size(); }
  // Messages of the room the observer has, and of those that it must have, how many it lacks.
  std::size_t observed(std::uint32_t room) const;
  std::size_t missingAtObserver(std::uint32_t room) const;
  // True when every observer has every message it must have and every stable member has
  // caught up with its observer: the end of the drain after the load.
  bool caughtUp() const;

  // Runs every check; returns one line per violation (empty: none), at most `limit` lines
  // and a last line with the number left out.
  std::vector<std::string> verify(std::size_t limit = 50);
  // Violations found while receiving (before verify).
  const std::vector<std::string>& earlyViolations() const { return early_; }
  void addViolation(std::string text) { early_.push_back(std::move(text)); }

 private:
  struct Room {
    std::string name;
    MemberId observer = UINT32_MAX;
    std::vector<MemberId> members;
    std::vector<MessageId> messages;
  };
  struct Member {
    std::uint32_t room = 0;
    MemberKind kind = MemberKind::transient;
    std::vector<MessageId> sent;
    std::vector<MessageId> received;
  };
  struct Message {
    MemberId sender = 0;
    Certainty certainty = Certainty::maybe;
    std::uint32_t size = 0;
  };

  void verifyRoom(const Room& room, std::vector<std::string>& out);

  std::vector<Room> rooms_;
  std::vector<Member> members_;
  std::vector<Message> messages_;
  std::vector<std::string> early_;
  std::uint64_t deliveries_ = 0;
};

const char* certaintyText(Certainty certainty);

}  // namespace quorvel::soak
