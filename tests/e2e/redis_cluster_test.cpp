// Servers sharing rooms through a Redis Cluster of the test's own (three masters, three
// replicas): rooms on every shard chat at a steady rate while a slot moves, a master is
// killed, a master is frozen, and the servers' connections are killed. After each: per room
// one order for every pair of members, nothing twice, every loss counted and logged, delivery
// back within the failover time, and rooms on the other shards never paused. And a room
// joined right after its slot moved follows the MOVED answer its subscription gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel_table.h"
#include "support/redis_cluster.h"
#include "support/shared_rooms_test.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t slotOfRoom(const std::string& room) { return broker::keySlot("quorvel:" + room); }

// One member: sends "<name> <n>" every 250 ms (within the rate limit) and records what it
// hears, with the time.
struct Member {
  std::string name;
  std::size_t room = 0;
  std::size_t server = 0;
  std::unique_ptr<WsClient> ws;
  int sent = 0;
  std::vector<std::pair<Clock::time_point, std::string>> heard;
};

class RedisClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = RedisCluster::launch();
    ASSERT_TRUE(cluster) << cluster.error().message();
    cluster_ = std::move(*cluster);
    for (int i = 0; i < 3; ++i) {
      auto server = ServerProcess::start({"--max-per-ip", "0", "--redis", cluster_->seeds()});
      ASSERT_TRUE(server) << server.error().message();
      ASSERT_TRUE(awaitLogLine(**server, "redis: cluster masters")) << ::testing::PrintToString((*server)->stderrLines());
      servers_.push_back(std::move(*server));
    }
  }

  void TearDown() override {
    expectServersStillRunning(servers_, HasFailure());
  }

  std::unique_ptr<RedisCluster> cluster_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(RedisClusterTest, RoomsOnEveryShardSurviveSlotMovesFailoversFreezesAndKilledConnections) {
  // A room on each master.
  auto masters = cluster_->masters();
  ASSERT_TRUE(masters && masters->size() == 3) << (masters ? "" : masters.error().message());
  std::vector<std::string> rooms(3);
  std::vector<std::uint16_t> roomMaster(3);
  for (int n = 0, found = 0; found < 3 && n < 1000; ++n) {
    std::string room = "r" + std::to_string(n);
    auto master = cluster_->masterOf(slotOfRoom(room));
    ASSERT_TRUE(master);
    auto at = std::find(masters->begin(), masters->end(), *master) - masters->begin();
    if (!rooms[static_cast<std::size_t>(at)].empty()) continue;
    rooms[static_cast<std::size_t>(at)] = room;
    roomMaster[static_cast<std::size_t>(at)] = *master;
    ++found;
  }
  // In each room a member on each server.
  std::vector<Member> members;
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t s = 0; s < 3; ++s) {
      Member m;
      m.name = "m" + std::to_string(r) + std::to_string(s);
      m.room = r;
      m.server = s;
      auto ws = WsClient::connect(servers_[s]->port(), "/ws?room=" + rooms[r] + "&alias=" + m.name, 10s);
      ASSERT_TRUE(ws) << ws.error().message();
      m.ws = std::move(*ws);
      members.push_back(std::move(m));
    }

  std::atomic<bool> chatting{true};
  std::vector<std::thread> threads;
  // A failed ASSERT returns early: the chat must still end and its threads be joined, or the
  // test aborts and leaves its servers and Redis nodes running until ctest's timeout.
  struct StopChat {
    std::atomic<bool>& chatting;
    std::vector<std::thread>& threads;
    ~StopChat() {
      chatting = false;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } stopChat{chatting, threads};
  for (Member& m : members)
    threads.emplace_back([&m, &chatting, &members] {
      auto next = Clock::now();
      auto listen = [&m](Clock::time_point until) {
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
          WsEvent e = m.ws->read(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
          if (e.kind == WsEvent::Kind::message) m.heard.emplace_back(Clock::now(), e.data);
          else if (e.kind != WsEvent::Kind::timeout) return false;
        }
        return true;
      };
      while (chatting.load()) {
        if (!m.ws->sendText(std::to_string(m.sent))) return;
        ++m.sent;
        next += 250ms;
        if (!listen(next)) return;
      }
      // The last word shows every gap; then wait for everyone else's.
      if (!m.ws->sendText("end")) return;
      std::size_t others = 0;
      for (const Member& o : members) others += o.room == m.room && &o != &m;
      auto until = Clock::now() + 15s;
      while (Clock::now() < until) {
        std::size_t ends = 0;
        for (auto& [when, text] : m.heard) ends += text.ends_with(": end");
        if (ends == others) return;
        if (!listen(std::min(until, Clock::now() + 200ms))) return;
      }
    });

  struct Fault {
    std::string what;
    std::set<std::size_t> rooms;  // the rooms whose shard it touches
    Clock::time_point from, to;
  };
  std::vector<Fault> faults;
  auto settle = [&](std::string what, std::set<std::size_t> touched, Clock::time_point from) {
    std::this_thread::sleep_for(2s);
    faults.push_back(Fault{std::move(what), std::move(touched), from, Clock::now()});
  };
  // The rooms served by the master at `port` now.
  auto roomsOn = [&](std::uint16_t port) {
    std::set<std::size_t> on;
    for (std::size_t r = 0; r < 3; ++r)
      if (auto m = cluster_->masterOf(slotOfRoom(rooms[r])); m && *m == port) on.insert(r);
    return on;
  };
  std::this_thread::sleep_for(2s);

  // A slot moves to another master mid-chat.
  {
    auto from = Clock::now();
    std::uint16_t to = roomMaster[1];
    ASSERT_TRUE(cluster_->moveSlot(slotOfRoom(rooms[0]), to));
    ASSERT_TRUE(cluster_->waitServed(slotOfRoom(rooms[0]), roomMaster[0], 10s));
    settle("slot of " + rooms[0] + " moved", {0}, from);
  }
  // A master is killed; its replica takes over.
  {
    auto touched = roomsOn(roomMaster[1]);
    auto from = Clock::now();
    cluster_->kill(roomMaster[1]);
    ASSERT_TRUE(cluster_->waitServed(slotOfRoom(rooms[1]), roomMaster[1], 45s));
    settle("master of " + rooms[1] + " killed (SIGKILL)", touched, from);
  }
  // A master is frozen past the node timeout, then goes on (as a replica by then).
  {
    auto touched = roomsOn(roomMaster[2]);
    auto from = Clock::now();
    cluster_->pause(roomMaster[2]);
    ASSERT_TRUE(cluster_->waitServed(slotOfRoom(rooms[2]), roomMaster[2], 45s));
    cluster_->resume(roomMaster[2]);
    settle("master of " + rooms[2] + " frozen (SIGSTOP, SIGCONT)", touched, from);
  }
  // The servers' connections are killed on every master.
  {
    auto from = Clock::now();
    auto now = cluster_->masters();
    ASSERT_TRUE(now);
    for (std::uint16_t m : *now)
      for (std::string type : {"pubsub", "normal"}) (void)cluster_->command(m, {"CLIENT", "KILL", "TYPE", type});
    settle("connections killed (CLIENT KILL)", {0, 1, 2}, from);
  }
  chatting = false;
  for (auto& t : threads) t.join();

  // One order per room, nothing twice, every loss counted and logged.
  for (std::size_t r = 0; r < 3; ++r) {
    std::vector<const Member*> in;
    for (const Member& m : members)
      if (m.room == r) in.push_back(&m);
    int sent = 0;
    for (const Member* m : in) sent += m->sent + 1;
    std::map<std::string, std::vector<std::string>> seen;
    for (const Member* m : in) {
      std::vector<std::string>& texts = seen[m->name];
      for (auto& [when, text] : m->heard) texts.push_back(text);
      const std::uint64_t missed = static_cast<std::uint64_t>(sent - (m->sent + 1)) - texts.size();
      EXPECT_EQ(missed, loggedLosses(*servers_[m->server], rooms[r])) << m->name;
      std::printf("room %s: %s heard %zu of %d, missed %llu\n", rooms[r].c_str(), m->name.c_str(), texts.size(),
                  sent - (m->sent + 1), static_cast<unsigned long long>(missed));
    }
    expectOneOrder(seen);
  }
  // The longest pause of each room during each fault: delivery comes back within the
  // failover time (node timeout, election, our next topology refresh) and a second; rooms
  // on untouched shards go on.
  for (const Fault& f : faults) {
    std::printf("%s:", f.what.c_str());
    for (std::size_t r = 0; r < 3; ++r) {
      Clock::duration longest{};
      for (const Member& m : members) {
        if (m.room != r) continue;
        auto last = f.from;
        for (auto& [when, text] : m.heard) {
          if (when < f.from || when > f.to) continue;
          longest = std::max(longest, when - last);
          last = when;
        }
        longest = std::max(longest, f.to - last);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
      std::printf(" %s paused %lld ms;", rooms[r].c_str(), static_cast<long long>(ms));
      if (f.rooms.count(r)) EXPECT_LT(longest, 8s) << f.what << ", room " << rooms[r];
      else EXPECT_LT(longest, 2500ms) << f.what << ", room " << rooms[r] << " is on another shard";
    }
    std::printf("\n");
  }
}

// A room joined right after its slot moved, before the servers' slot tables followed: its
// subscription goes to the old master, is answered MOVED, and goes to the master named there;
// members on two servers then hear each other.
TEST_F(RedisClusterTest, RoomJoinedRightAfterItsSlotMovedGoesWhereTheMovedAnswerSays) {
  const std::string room = "moved";
  auto from = cluster_->masterOf(slotOfRoom(room));
  auto masters = cluster_->masters();
  ASSERT_TRUE(from && masters && masters->size() == 3);
  const std::uint16_t to = *std::find_if(masters->begin(), masters->end(), [&](std::uint16_t m) { return m != *from; });
  ASSERT_TRUE(cluster_->moveSlot(slotOfRoom(room), to));
  auto ann = WsClient::connect(servers_[0]->port(), "/ws?room=" + room + "&alias=ann", 10s);
  ASSERT_TRUE(ann) << ann.error().message();
  auto bob = WsClient::connect(servers_[1]->port(), "/ws?room=" + room + "&alias=bob", 10s);
  ASSERT_TRUE(bob) << bob.error().message();
  ASSERT_TRUE((*ann)->sendText("hello"));
  ASSERT_NO_FATAL_FAILURE(expectText(**bob, "ann: hello"));
  ASSERT_TRUE((*bob)->sendText("hi"));
  expectText(**ann, "bob: hi");
}

}  // namespace
}  // namespace quorvel::test
