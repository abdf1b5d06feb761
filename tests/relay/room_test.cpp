#include "relay/room.h"

#include "relay/relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::relay {
namespace {

// A member that records what it is handed and releases it at once, or holds it.
class FakeMember : public Member {
 public:
  bool deliver(ws::SharedFrame& frame) override {
    received.emplace_back(frame.bytes());
    if (hold) held.push_back(&frame);
    else frame.release();
    return false;
  }
  void wake() override {}
  void closeWith(std::uint16_t code, std::string_view reason) override {
    closes.push_back(std::to_string(code) + " " + std::string(reason));
  }
  std::vector<std::string> received;
  std::vector<std::string> closes;
  std::vector<ws::SharedFrame*> held;
  bool hold = false;
};

class CountingFrame final : public Fanout {
 public:
  explicit CountingFrame(std::string_view bytes) : Fanout(bytes) {}
  void addRecipients(std::size_t count) override { pending += count; }
  void release() noexcept override { --pending; }
  std::size_t pending = 0;
};

TEST(RoomTest, BroadcastSkipsSenderAndCountsRecipients) {
  Room room;
  auto a = std::make_shared<FakeMember>(), b = std::make_shared<FakeMember>(), c = std::make_shared<FakeMember>();
  room.join(a, "ann");
  room.join(b, "ann");  // the same alias twice is two members
  room.join(c, "");
  c->hold = true;
  CountingFrame frame("ann: hi");
  EXPECT_EQ(room.broadcast(a.get(), frame), 2u);
  EXPECT_TRUE(a->received.empty());
  EXPECT_EQ(b->received, std::vector<std::string>{"ann: hi"});
  EXPECT_EQ(frame.pending, 1u);  // c still holds it
  c->held.front()->release();
  EXPECT_EQ(frame.pending, 0u);

  // A sender that is no longer a member reaches everyone.
  EXPECT_TRUE(!room.leave(a.get()));
  CountingFrame late("x");
  EXPECT_EQ(room.broadcast(a.get(), late), 2u);
}

TEST(RoomTest, LeaveReportsEmptyAndIgnoresStrangers) {
  Room room;
  auto a = std::make_shared<FakeMember>(), b = std::make_shared<FakeMember>();
  room.join(a, "a");
  EXPECT_TRUE(room.leave(b.get()) == false);
  EXPECT_TRUE(room.leave(a.get()));
  EXPECT_TRUE(room.leave(a.get()));  // already gone: just reports empty
  CountingFrame frame("x");
  EXPECT_EQ(room.broadcast(a.get(), frame), 0u);
}

// The room a newcomer entering `name` gets, without staying in it.
std::shared_ptr<Room> roomOf(Registry& rooms, const std::string& name) {
  auto probe = std::make_shared<FakeMember>();
  auto room = rooms.enter(name, probe, "probe");
  rooms.exit(name, room, probe.get());
  return room;
}

// The members a frame from outside the room reaches.
std::size_t membersOf(Room& room) {
  CountingFrame frame("x");
  return room.broadcast(nullptr, frame);
}

TEST(RegistryTest, RoomsAppearAndVanishButLocalStays) {
  Registry rooms;
  const auto local0 = roomOf(rooms, "local");
  auto a = std::make_shared<FakeMember>(), b = std::make_shared<FakeMember>();
  auto local = rooms.enter("local", a, "a");
  EXPECT_EQ(local, local0);
  rooms.exit("local", local, a.get());
  EXPECT_EQ(roomOf(rooms, "local"), local);  // permanent

  auto dev = rooms.enter("dev", a, "a");
  EXPECT_EQ(rooms.enter("dev", b, "b"), dev);
  EXPECT_NE(roomOf(rooms, "Dev"), dev);  // names are exact
  EXPECT_NE(roomOf(rooms, "dev "), dev);
  rooms.exit("dev", dev, a.get());
  EXPECT_EQ(roomOf(rooms, "dev"), dev);  // b is still there
  rooms.exit("dev", dev, b.get());
  auto again = rooms.enter("dev", a, "a");
  EXPECT_NE(again, dev);  // the empty room was removed
  EXPECT_EQ(membersOf(*again), 1u);
}

TEST(RegistryTest, LateExitOfDroppedMemberKeepsTheNewerRoom) {
  Registry rooms;
  auto dropped = std::make_shared<FakeMember>(), other = std::make_shared<FakeMember>();
  auto old = rooms.enter("dev", dropped, "x");
  old->leave(dropped.get());                          // a failed write dropped it
  auto fresh = rooms.enter("dev", other, "y");        // the name now has a new room...
  ASSERT_EQ(fresh, old);                              // ...not yet: the old one is still listed
  rooms.exit("dev", old, other.get());                // empties and removes the old room
  auto newer = rooms.enter("dev", other, "y");        // now a newer room holds the name
  EXPECT_NE(newer, old);
  rooms.exit("dev", old, dropped.get());              // the dropped member's late exit
  EXPECT_EQ(roomOf(rooms, "dev"), newer);
  EXPECT_EQ(membersOf(*newer), 1u);
}

TEST(RelayClosingTest, CloseMembersReachesEveryMemberOfEveryRoomOnce) {
  Relay relay(0, false);
  auto a = std::make_shared<FakeMember>(), b = std::make_shared<FakeMember>(), c = std::make_shared<FakeMember>();
  auto dev = relay.rooms.enter("dev", a, "a");
  relay.rooms.enter("dev", b, "b");
  relay.rooms.enter("ops", c, "c");
  relay.rooms.enter("empty", a, "a");
  relay.rooms.exit("empty", relay.rooms.enter("empty", a, "a"), a.get());
  Relay::Closing closing = relay.closeMembers(1012, "service restart");
  EXPECT_EQ(closing.members, 3u);
  EXPECT_EQ(closing.rooms, 2u);  // "local" is there but empty
  for (auto* m : {a.get(), b.get(), c.get()}) EXPECT_EQ(m->closes, std::vector<std::string>{"1012 service restart"});
  EXPECT_EQ(relay.newcomerClose(), nullptr);
  relay.closeNewcomers(1001, "going away");
  ASSERT_NE(relay.newcomerClose(), nullptr);
  EXPECT_EQ(relay.newcomerClose()->code, 1001);
  EXPECT_EQ(relay.newcomerClose()->reason, "going away");
}

// Records occupancy changes as "+room" and "-room".
class RecordingWatcher final : public RoomWatcher {
 public:
  void occupied(const std::string& room) override { events.push_back("+" + room); }
  void vacated(const std::string& room) override { events.push_back("-" + room); }
  std::vector<std::string> events;
};

TEST(RegistryTest, WatcherHearsFirstEntriesAndLastExitsOnce) {
  Registry rooms;
  auto a = std::make_shared<FakeMember>(), b = std::make_shared<FakeMember>();
  auto early = rooms.enter("x", a, "ann");  // before the watcher: reported when it comes
  RecordingWatcher watcher;
  rooms.watch(&watcher);
  EXPECT_EQ(watcher.events, (std::vector<std::string>{"+x"}));
  auto local = rooms.enter(std::string(defaultRoom), b, "bob");
  auto again = rooms.enter("x", b, "bob");
  early->leave(a.get());  // dropped after a failed write: out of the room at once
  rooms.exit("x", early, a.get());  // its later exit changes nothing
  rooms.exit("x", again, b.get());
  rooms.exit(std::string(defaultRoom), local, b.get());
  auto fresh = rooms.enter("x", a, "ann");  // a new room under the old name
  EXPECT_NE(fresh, early);
  EXPECT_EQ(watcher.events, (std::vector<std::string>{"+x", "+local", "-x", "-local", "+x"}));
  EXPECT_EQ(rooms.find("x"), fresh);
  EXPECT_EQ(rooms.find("nowhere"), nullptr);
}

}  // namespace
}  // namespace quorvel::relay
