// Members that stop reading or vanish, and floods of bad input: the server
// drops what it must and everybody else carries on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/server_test.h"
#include "support/tcp_table.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
constexpr milliseconds kWait{5000};

std::string numbered(int i, std::size_t size) {
  std::string payload = "#" + std::to_string(i) + "#";
  payload.resize(size, static_cast<char>('a' + i % 26));
  return payload;
}

// One round of entries and exits while a member of room "stall" has stopped
// reading: a short visit to that room, then join-talk-leave in another room,
// each step timed.
struct RoundTimes {
  double worstStep = 0;
  std::string failure;
};

RoundTimes otherRoomRound(std::uint16_t port, int round) {
  RoundTimes t;
  auto step = Clock::now();
  auto lap = [&] {
    auto now = Clock::now();
    t.worstStep = std::max(t.worstStep, duration<double>(now - step).count());
    step = now;
  };
  // A visit to the stalled member's room: entries and exits there must not
  // wait for its deliveries, nor hold up those of other rooms.
  {
    auto visitor = RawClient::connect(port);
    if (!visitor || !visitor->upgrade("/ws?room=stall&alias=visitor")) {
      t.failure = "the visit to the stalled room failed";
      return t;
    }
    lap();
  }
  std::string room = "/ws?room=elsewhere&alias=";
  auto x = WsClient::connect(port, room + "x");
  lap();
  auto y = WsClient::connect(port, room + "y");
  lap();
  if (!x || !y) {
    t.failure = "join failed: " + (x ? y.error().message() : x.error().message());
    return t;
  }
  if (!(*x)->sendText(std::to_string(round))) t.failure = "send failed";
  WsEvent e = (*y)->read(kWait);
  lap();
  if (e.kind != WsEvent::Kind::message || e.data != "x: " + std::to_string(round)) {
    t.failure = "round " + std::to_string(round) + " got \"" + e.data + "\" " + e.error;
  }
  (void)(*x)->close();
  (void)(*y)->close();
  lap();
  return t;
}

class StalledMember : public ServerTest {};
class Robustness : public ServerTest {};

// In a room of three, one member stops reading. The third keeps getting every
// message in order, the stalled one is cut off about 5 s after its writes
// block, and meanwhile another room joins, talks and leaves without delay.
TEST_F(StalledMember, IsDroppedWhileEveryoneElseGoesOn) {
  startServer({"--max-per-ip", "0"});
  ASSERT_TRUE(server_);
  ServerProcess& server = *server_;

  auto stalled = RawClient::connect(server.port(), RawOptions{4096, ""});
  ASSERT_TRUE(stalled) << stalled.error().message();
  ASSERT_TRUE(stalled->upgrade("/ws?room=stall&alias=s"));
  const std::uint16_t stalledPort = stalled->localPort();
  ASSERT_TRUE(establishedConnection(server.port(), stalledPort));
  auto sender = WsClient::connect(server.port(), "/ws?room=stall&alias=b");
  auto third = WsClient::connect(server.port(), "/ws?room=stall&alias=c");
  ASSERT_TRUE(sender && third);

  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};
  std::mutex mu;
  Clock::time_point closedAt;
  std::vector<Clock::time_point> roundsDone;
  RoundTimes worst;
  std::thread elsewhere([&] {
    for (int round = 0; !stop; ++round) {
      if (!closed && !establishedConnection(server.port(), stalledPort)) {
        std::lock_guard lock(mu);
        closedAt = Clock::now();
        closed = true;
      }
      RoundTimes t = otherRoomRound(server.port(), round);
      std::lock_guard lock(mu);
      roundsDone.push_back(Clock::now());
      worst.worstStep = std::max(worst.worstStep, t.worstStep);
      if (worst.failure.empty()) worst.failure = t.failure;
    }
  });
  // A failed assertion below returns early; the watcher is joined on every way out.
  struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinOnExit() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joinOnExit{stop, elsewhere};

  // Messages of 256 KiB: four at once, then one a second (the byte rate). The
  // next one goes out when the third member has the previous one, until two
  // more have passed after the stalled member was dropped.
  constexpr std::size_t kSize = 262144;
  std::vector<Clock::time_point> arrivals;
  int afterClose = 0;
  for (int i = 0; i < 40 && afterClose < 2; ++i) {
    if (closed) ++afterClose;
    std::string payload = numbered(i, kSize);
    ASSERT_TRUE((*sender)->sendText(payload, std::chrono::seconds(30)));
    WsEvent e = (*third)->read(std::chrono::seconds(25));
    ASSERT_EQ(e.kind, WsEvent::Kind::message) << "message " << i << ": " << e.error;
    ASSERT_TRUE(e.data == "b: " + payload) << "message " << i << " altered or out of order";
    arrivals.push_back(Clock::now());
  }
  for (int wait = 0; wait < 100 && !closed; ++wait) std::this_thread::sleep_for(milliseconds(100));
  stop = true;
  elsewhere.join();

  ASSERT_TRUE(closed) << "the stalled member was never dropped";
  ASSERT_GE(arrivals.size(), 2u);
  // The room stands still while the stalled member blocks its sender, for
  // about the 5 s write deadline: the longest pause between two arrivals.
  std::size_t pause = 1;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i] - arrivals[i - 1] > arrivals[pause] - arrivals[pause - 1]) pause = i;
  }
  const Clock::time_point pauseStart = arrivals[pause - 1];
  const Clock::time_point pauseEnd = arrivals[pause];
  std::string timeline;
  for (auto t : arrivals) timeline += std::to_string(duration<double>(t - arrivals.front()).count()) + " ";
  timeline += "; drop seen at " + std::to_string(duration<double>(closedAt - arrivals.front()).count());
  SCOPED_TRACE("arrivals at " + timeline);
  EXPECT_GE(duration<double>(pauseEnd - pauseStart).count(), 4.0);
  EXPECT_LE(duration<double>(pauseEnd - pauseStart).count(), 20.0);
  // The drop ends the pause (it is seen a little late: the watcher polls).
  EXPECT_GE(duration<double>(closedAt - pauseStart).count(), 4.0);
  EXPECT_LE(duration<double>(closedAt - pauseEnd).count(), 3.0);

  EXPECT_EQ(worst.failure, "");
  EXPECT_LT(worst.worstStep, 2.0) << "another room waited on the stalled member";
  auto duringStall = std::count_if(roundsDone.begin(), roundsDone.end(),
                                   [&](Clock::time_point t) { return t > pauseStart && t < pauseEnd; });
  EXPECT_GE(duringStall, 1) << "no round of the other room ran while the member was stalled";

  // The server's side of the dropped connection is gone at once, and with it what the
  // kernel still held to send: it does not linger in FIN-WAIT-1 with a full send buffer for
  // a peer that does not read.
  // (TIME_WAIT, state 6, holds no data: seen now and then when the close races the peer.)
  constexpr int timeWait = 6;
  std::optional<int> state = connectionState(server.port(), stalledPort);
  for (int wait = 0; wait < 20 && state && *state != timeWait; ++wait) {
    std::this_thread::sleep_for(milliseconds(100));
    state = connectionState(server.port(), stalledPort);
  }
  EXPECT_TRUE(!state || *state == timeWait) << "the server's socket is still there in TCP state " << state.value_or(0);
  // The stalled member's connection ends (reset).
  (void)stalled->readUntilClosed(std::chrono::seconds(10));
  EXPECT_FALSE(establishedConnection(stalled->localPort(), server.port()));
  EXPECT_EQ(server.stderrLineCount(), 0u) << "dropping a member logs nothing";
}

// Peers that vanish while the server writes to them never take the process down.
TEST_F(Robustness, ClientVanishingMidWriteDoesNotHurtTheServer) {
  startServer();
  ASSERT_TRUE(server_);
  ServerProcess& server = *server_;
  auto sender = WsClient::connect(server.port(), "/ws?room=mw&alias=s");
  ASSERT_TRUE(sender) << sender.error().message();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto receiver = RawClient::connect(server.port(), RawOptions{4096, ""});
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->upgrade("/ws?room=mw&alias=r"));
    ASSERT_TRUE((*sender)->sendText(numbered(i, 262144)));
    ASSERT_TRUE(receiver->readExactly(1000));
    if (i % 2 == 0) {
      receiver->abort();
    } else {
      *receiver = RawClient();  // an ordinary close with unread data, which resets too
    }
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(server.running()) << "the server died";
  }
  auto listener = WsClient::connect(server.port(), "/ws?room=mw&alias=l");
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_TRUE((*sender)->sendText("still there"));
  WsEvent e = (*listener)->read(kWait);
  EXPECT_EQ(e.data, "s: still there") << e.error;
  EXPECT_TRUE(server.running());
}

// A flood of broken clients of every kind; a pair of members chats all along,
// and afterwards every address slot is free again.
TEST_F(Robustness, FloodOfBadInputLeavesOthersWorking) {
  startServer();
  ASSERT_TRUE(server_);
  ServerProcess& server = *server_;
  const std::uint16_t port = server.port();
  auto alice = WsClient::connect(port, "/ws?room=calm&alias=alice");
  auto bob = WsClient::connect(port, "/ws?room=calm&alias=bob");
  ASSERT_TRUE(alice && bob);

  using Abuse = void (*)(RawClient&);
  const std::vector<Abuse> abuses = {
      [](RawClient&) {},
      [](RawClient& c) { (void)c.send(std::string("\x00\xff\x16\x03\x01 garbage\r\n\r\n", 18)); },
      [](RawClient& c) {
        (void)c.send("GET /ws?room=calm HTTP/1.1\r\nHost: x\r\nConnection: Up");
        c.abort();
      },
      [](RawClient& c) {
        (void)c.send("GET / HTTP/1.1\r\nX-Big: " + std::string(300000, 'x'));
        c.abort();
      },
      [](RawClient& c) {
        if (c.upgrade("/ws?room=calm&alias=evil")) (void)c.send("\x81\xff garbage frame bytes");
      },
      [](RawClient& c) {
        if (c.upgrade("/ws?room=calm&alias=evil")) (void)c.send(clientFrame(kText, std::string(5000, 'x')).substr(0, 100));
        c.abort();
      },
      [](RawClient& c) {
        if (c.upgrade("/ws?room=calm&alias=evil")) (void)c.send(clientFrame(kText, "x", FrameBits{true, 0, false}));
        (void)c.readUntilClosed(milliseconds(2000));
      },
      [](RawClient& c) {
        if (c.upgrade("/ws?room=calm&alias=evil")) {
          (void)c.send(clientFrame(kPing, "p") + clientFrame(kClose, closePayload(1005)));
        }
      },
      [](RawClient& c) {
        HandshakeRequest r;
        r.origin = "http://evil.example";
        (void)c.send(renderRequest(r) + renderRequest(r));
      },
      [](RawClient& c) { (void)c.send("OPTIONS * HTTP/1.1\r\n\r\nPOST /x HTTP/1.1\r\nContent-Length: 99999\r\n\r\nab"); },
  };
  for (int round = 0; round < 5; ++round) {
    for (std::size_t k = 0; k < abuses.size(); ++k) {
      auto client = RawClient::connect(port);
      ASSERT_TRUE(client) << "round " << round << ", abuse " << k << ": " << client.error().message();
      abuses[k](*client);
    }
    ASSERT_TRUE((*alice)->sendText("round " + std::to_string(round)));
    // The room may have heard from the abusers' short-lived members; look for alice.
    bool heard = false;
    for (int n = 0; n < 20 && !heard; ++n) {
      WsEvent e = (*bob)->read(kWait);
      ASSERT_EQ(e.kind, WsEvent::Kind::message) << e.error;
      heard = e.data == "alice: round " + std::to_string(round);
    }
    EXPECT_TRUE(heard);
  }
  ASSERT_TRUE(server.running());
  for (const std::string& line : server.stderrLines()) EXPECT_TRUE(logMessage(line)) << line;

  // alice and bob hold two of the ten slots; the other eight come free again.
  std::vector<std::unique_ptr<WsClient>> more;
  for (int i = 0; i < 8; ++i) {
    auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
      auto client = WsClient::connect(port, "/ws?room=after");
      if (client) {
        more.push_back(std::move(*client));
        break;
      }
      ASSERT_LT(Clock::now(), deadline) << "slot " << i << " never came free: " << client.error().message();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ASSERT_TRUE(more[0]->sendText("hello"));
  WsEvent e = more[7]->read(kWait);
  EXPECT_EQ(e.data, ": hello") << e.error;
}

}  // namespace
}  // namespace quorvel::test
