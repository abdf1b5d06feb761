#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/limits.h"
#include "ws/shared_frame.h"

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
  // Schedules the member's writer into its loop's next writers' turn (net::LoopTurn::schedule:
  // at the end of the current reading, after a coalescing window, or posted); never runs it
  // here. Called outside every lock.
  virtual void wake() = 0;
  // Starts closing the member's connection with a WebSocket close `code` and `reason`.
  // Callable from any thread, under no lock of the relay; returns at once.
  virtual void closeWith(std::uint16_t code, std::string_view reason) = 0;
};

// Told when a room gains its first member and when it loses its last, under the room's lock
// and in that order: it must return at once.
class RoomWatcher {
 public:
  virtual ~RoomWatcher() = default;
  virtual void occupied(const std::string& room) = 0;
  virtual void vacated(const std::string& room) = 0;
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
  // Appends the current members to `out`; returns how many.
  std::size_t collectMembers(std::vector<std::shared_ptr<Member>>& out) const;
  // Reports this room, as `name`, to `watcher` from now on.
  void watch(std::string name, RoomWatcher* watcher);
  // How many members the room has now.
  std::size_t memberCount() const;

 private:
  struct Entry {
    std::shared_ptr<Member> member;
    std::string alias;
  };
  mutable std::mutex mu_;
  std::unordered_map<const Member*, Entry> members_;
  RoomWatcher* watcher_ = nullptr;
  std::string name_;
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
  // The room `name`, or null.
  std::shared_ptr<Room> find(const std::string& name) const;
  // Reports every room, present and future, to `watcher`; set before serving.
  void watch(RoomWatcher* watcher);

  // Every member of every room at this moment, and how many rooms have members.
  struct Snapshot {
    std::vector<std::shared_ptr<Member>> members;
    std::size_t rooms = 0;
  };
  Snapshot snapshot() const;
  // The same, of the rooms whose name `which` accepts (called under the registry's lock).
  Snapshot snapshot(const std::function<bool(const std::string&)>& which) const;

  // The rooms (the permanent one included) and their members right now. Takes every room's
  // lock in turn: for an occasional reader such as a metrics scrape, not for the relay path.
  struct Census {
    std::size_t rooms = 0;
    std::size_t members = 0;
  };
  Census census() const;

 private:
  mutable std::mutex roomsMu_;
  RoomWatcher* watcher_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
};

}  // namespace quorvel::relay
