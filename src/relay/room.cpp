/*
 * Keeps named rooms of members and passes each frame on to the rest of its sender's room. Entering
 * and exiting hold the registry's lock around the room's, so a room cannot be dropped from the map
 * between its lookup and the join. A broadcast goes straight to the room and needs no registry
 * lock.
 */
#include "relay/room.h"

#include <vector>

namespace quorvel::relay {

void Room::join(std::shared_ptr<Member> member, std::string alias) {
  std::lock_guard lock(mu_);
  // Taken before `member` is moved into the entry, which leaves it null.
  const Member* key = member.get();
  bool wasEmpty = members_.empty();
  members_.insert_or_assign(key, Entry{std::move(member), std::move(alias)});
  if (wasEmpty && watcher_) watcher_->occupied(name_);
}

bool Room::leave(const Member* member) {
  std::shared_ptr<Member> keepAlive;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto it = members_.find(member);
  if (it != members_.end()) {
    keepAlive = std::move(it->second.member);
    members_.erase(it);
    if (members_.empty() && watcher_) watcher_->vacated(name_);
  }
  // Also reached when the member was already gone, so Registry::exit can still remove a room that
  // an earlier leave emptied.
  return members_.empty();
}

std::size_t Room::broadcast(const Member* sender, Fanout& frame) {
  // Writers to wake once the lock is released; the buffer is reused, one per thread.
  thread_local std::vector<std::shared_ptr<Member>> idle;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    // The sender may have left already, so it is subtracted only if present: of 3 members, 2 are
    // recipients when it is among them, else 3.
    count = members_.size() - members_.count(sender);
    frame.addRecipients(count);
    for (auto& [key, entry] : members_)
      if (key != sender && entry.member->deliver(frame)) idle.push_back(entry.member);
  }
  for (auto& member : idle) member->wake();
  // Drops the references, which would otherwise keep these members alive until this thread's next
  // broadcast; the vector's capacity stays.
  idle.clear();
  return count;
}

std::size_t Room::collectMembers(std::vector<std::shared_ptr<Member>>& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : members_) out.push_back(entry.member);
  return members_.size();
}

void Room::watch(std::string name, RoomWatcher* watcher) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
  watcher_ = watcher;
  if (watcher_ && !members_.empty()) watcher_->occupied(name_);
}

std::size_t Room::memberCount() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

Registry::Registry() { rooms_.emplace(std::string(defaultRoom), std::make_shared<Room>()); }

std::shared_ptr<Room> Registry::enter(const std::string& name, std::shared_ptr<Member> member, std::string alias) {
  std::lock_guard lock(roomsMu_);
  auto& room = rooms_[name];
  if (!room) {
    room = std::make_shared<Room>();
    // Watched before the join below, so that join reports the first member.
    if (watcher_) room->watch(name, watcher_);
  }
  room->join(std::move(member), std::move(alias));
  return room;
}

void Registry::exit(const std::string& name, const std::shared_ptr<Room>& room, const Member* member) {
  std::lock_guard lock(roomsMu_);
  bool empty = room->leave(member);
  if (!empty || name == defaultRoom) return;
  // A member dropped earlier may exit after its room was replaced under the same name:
  // only the room this member was in may be removed.
  auto it = rooms_.find(name);
  if (it != rooms_.end() && it->second == room) rooms_.erase(it);
}

Registry::Snapshot Registry::snapshot() const {
  Snapshot result;
  std::lock_guard lock(roomsMu_);
  for (const auto& [name, room] : rooms_)
    if (room->collectMembers(result.members) > 0) ++result.rooms;
  return result;
}

Registry::Snapshot Registry::snapshot(const std::function<bool(const std::string&)>& which) const {
  Snapshot result;
  std::lock_guard lock(roomsMu_);
  for (const auto& [name, room] : rooms_)
    if (which(name) && room->collectMembers(result.members) > 0) ++result.rooms;
  return result;
}

std::shared_ptr<Room> Registry::find(const std::string& name) const {
  std::lock_guard lock(roomsMu_);
  auto it = rooms_.find(name);
  return it == rooms_.end() ? nullptr : it->second;
}

void Registry::watch(RoomWatcher* watcher) {
  std::lock_guard lock(roomsMu_);
  watcher_ = watcher;
  // Runs under the same lock as enter(), so a room is either in this loop or created with the
  // watcher already set.
  for (auto& [name, room] : rooms_) room->watch(name, watcher);
}

Registry::Census Registry::census() const {
  std::lock_guard lock(roomsMu_);
  Census census;
  // Counts empty rooms too: with only an empty permanent room this is 1, where snapshot() gives 0.
  census.rooms = rooms_.size();
  for (const auto& [name, room] : rooms_) census.members += room->memberCount();
  return census;
}

}  // namespace quorvel::relay
