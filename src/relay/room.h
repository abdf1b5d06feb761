#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/limits.h"
#include "ws/outgoing.h"

namespace quorvel::relay {

// The permanent room, where clients land when they name none.
inline constexpr std::string_view defaultRoom = limits::defaultRoom;

// What a room needs of a member connection.
class Member {
 public:
  virtual ~Member() = default;
  // Queues `frame` for writing and returns at once; the member releases it exactly once,
  // once written or dropped. Called under the room's lock: must not block or take a room
  // lock. True when the member's writer was idle and must be woken with wake().
  virtual bool deliver(ws::SharedFrame& frame) = 0;
  // Runs the member's writer: right here when called on the member's own event loop,
  // otherwise by posting it there. Called outside every lock.
  virtual void wake() = 0;
};

// A frame on its way to several members. The recipients are counted before the frame is
// handed out, so the last release can tell that delivery is over.
class Fanout : public ws::SharedFrame {
 public:
  using ws::SharedFrame::SharedFrame;
  virtual void addRecipients(std::size_t count) = 0;

 protected:
  ~Fanout() = default;
};

// The set of connections that hear each other. Every lock it takes is short and never held
// across a wait: a stalled member only holds up the senders waiting for their own frames.
class Room {
 public:
  // Records `member` (replacing the alias of a member that is already there).
  void join(std::shared_ptr<Member> member, std::string alias);
  // Removes `member` if present; true when the room is empty afterwards.
  bool leave(const Member* member);
  // Hands `frame` to every member except `sender`, in one pass under the room's lock, so
  // every member receives the room's frames in one common order, then wakes the writers
  // that were idle, after the lock is released. Returns the count of recipients.
  std::size_t broadcast(const Member* sender, Fanout& frame);
  std::size_t memberCount() const;

 private:
  struct Entry {
    std::shared_ptr<Member> member;
    std::string alias;
  };
  mutable std::mutex mu_;
  std::unordered_map<const Member*, Entry> members_;
};

// Room names to rooms; always holds the permanent room. Thread-safe (roomsMu, taken before a
// room's lock, never after).
class Registry {
 public:
  Registry();
  // Looks up or creates the room `name` and joins `member` to it; the caller keeps the room.
  std::shared_ptr<Room> enter(const std::string& name, std::shared_ptr<Member> member, std::string alias);
  // Takes `member` out of `room`, and removes the room from the registry when it is empty,
  // is not the permanent room, and `name` still refers to this very room.
  void exit(const std::string& name, const std::shared_ptr<Room>& room, const Member* member);

  // The rooms (the permanent one included) and their members right now. Takes every room's
  // lock in turn: for an occasional reader such as a metrics scrape, not for the relay path.
  struct Census {
    std::size_t rooms = 0;
    std::size_t members = 0;
  };
  Census census() const;

 private:
  mutable std::mutex roomsMu_;
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
};

}  // namespace quorvel::relay
