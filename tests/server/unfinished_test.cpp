#include "server/unfinished.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;

sockaddr_storage parse(const std::string& text) {
  sockaddr_storage s{};
  if (text.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    v4.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
  }
  return s;
}

TEST(UnfinishedBudgetTest, AddressesShareABudgetByIPv4AddressOrIPv6Slash64) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::2", true},
      {"0.0.0.1", "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(addressKey(parse(c.a)) == addressKey(parse(c.b)), c.same);
  }
}

// Records which connections were asked to close, in order.
struct Closed {
  std::vector<int> ids;
  Unfinished::Closer closer(int id) {
    return [this, id] { ids.push_back(id); };
  }
};

TEST(UnfinishedBudgetTest, AnAddressOverItsBudgetIsRefusedUntilOneOfItsConnectionsEnds) {
  Unfinished budget(2, 1 << 20, 10s);
  Closed closed;
  AddressKey one = addressKey(parse("192.0.2.1"));
  AddressKey other = addressKey(parse("192.0.2.2"));
  auto a = budget.admit(one, 10, closed.closer(1));
  auto b = budget.admit(one, 10, closed.closer(2));
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(budget.admit(one, 10, closed.closer(3)));
  EXPECT_TRUE(budget.admit(other, 10, closed.closer(4)));  // given back at once
  a.release();
  auto c = budget.admit(one, 10, closed.closer(5));
  EXPECT_TRUE(c);
  EXPECT_EQ(budget.count(), 2u);
  EXPECT_EQ(budget.bytes(), 20u);
  EXPECT_TRUE(closed.ids.empty());
}

TEST(UnfinishedBudgetTest, ExemptConnectionsTakeNoShareButCountAndCanAllBeClosed) {
  Unfinished budget(1, 1 << 20, 10s);
  Closed closed;
  AddressKey proxy = addressKey(parse("10.0.0.1"));
  std::vector<Unfinished::Ticket> tickets;
  for (int id = 1; id <= 3; ++id) tickets.push_back(budget.admit(proxy, 10, closed.closer(id), Unfinished::PerAddress::exempt));
  for (const auto& t : tickets) EXPECT_TRUE(t);
  auto counted = budget.admit(proxy, 10, closed.closer(4));
  EXPECT_TRUE(counted);  // the exempt ones left the address its whole share
  EXPECT_FALSE(budget.admit(proxy, 10, closed.closer(5)));
  tickets[0].release();
  EXPECT_EQ(budget.count(), 3u);
  EXPECT_EQ(budget.bytes(), 30u);

  EXPECT_EQ(budget.closeAll(), 3u);
  EXPECT_EQ(closed.ids, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(tickets[1].closeReason(), CloseReason::stopping);
  EXPECT_EQ(budget.closeAll(), 0u);  // asked once only
}

TEST(UnfinishedBudgetTest, OverTheMemoryBudgetTheOldestAreClosed) {
  Unfinished budget(100, 1000, 10s);
  Closed closed;
  AddressKey key = addressKey(parse("192.0.2.1"));
  std::vector<Unfinished::Ticket> tickets;
  for (int id = 0; id < 4; ++id) tickets.push_back(budget.admit(key, 30, closed.closer(id)));
  // Waiting for a new head makes a connection the youngest.
  tickets[0].restartDeadline();
  EXPECT_TRUE(tickets[3].charge(960));  // 1050 charged: the oldest go until 1000 or less remain
  EXPECT_EQ(closed.ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(tickets[1].closeReason(), CloseReason::memory);
  EXPECT_EQ(tickets[0].closeReason(), CloseReason::none);
  // Those asked to close still hold their memory until they end, without more closing.
  EXPECT_TRUE(tickets[0].charge(40));
  EXPECT_EQ(closed.ids.size(), 2u);
  tickets[1].release();
  tickets[2].release();
  EXPECT_EQ(budget.bytes(), 1000u);
  EXPECT_EQ(budget.takePeak(), 1060u);
  EXPECT_EQ(budget.takePeak(), 1000u);
}

TEST(UnfinishedBudgetTest, WhileClosedMemoryHasntComeBackAGrowingConnectionClosesItself) {
  Unfinished budget(100, 1000, 10s);
  Closed closed;
  AddressKey key = addressKey(parse("192.0.2.1"));
  auto a = budget.admit(key, 600, closed.closer(1));
  auto b = budget.admit(key, 300, closed.closer(2));
  EXPECT_TRUE(b.charge(450));  // the oldest is asked to close; 1050 held until it has
  EXPECT_EQ(closed.ids, (std::vector<int>{1}));
  auto c = budget.admit(key, 100, closed.closer(3));
  EXPECT_FALSE(c.charge(300));  // 1350: more than a sixteenth of the budget over it
  EXPECT_EQ(c.closeReason(), CloseReason::memory);
  EXPECT_TRUE(b.charge(100));  // shrinking never closes
  EXPECT_EQ(b.closeReason(), CloseReason::none);
}

TEST(UnfinishedBudgetTest, ConnectionsPastTheirDeadlineAreClosedOnce) {
  Unfinished budget(100, 1 << 20, 10s);
  Closed closed;
  AddressKey key = addressKey(parse("2001:db8::1"));
  auto start = Unfinished::Clock::now();
  auto a = budget.admit(key, 1, closed.closer(1));
  auto b = budget.admit(key, 1, closed.closer(2));
  budget.sweep(start + 5s);
  EXPECT_TRUE(closed.ids.empty());
  std::this_thread::sleep_for(20ms);
  auto restarted = Unfinished::Clock::now();
  b.restartDeadline();
  budget.sweep(restarted + 10s - 5ms);
  EXPECT_EQ(closed.ids, (std::vector<int>{1}));
  EXPECT_EQ(a.closeReason(), CloseReason::deadline);
  budget.sweep(Unfinished::Clock::now() + 11s);
  budget.sweep(Unfinished::Clock::now() + 12s);
  EXPECT_EQ(closed.ids, (std::vector<int>{1, 2}));
  a.restartDeadline();  // asked to close already: stays so
  EXPECT_EQ(a.closeReason(), CloseReason::deadline);
}

TEST(UnfinishedBudgetTest, NewHeadDeadlinesDontOutlastTheLifetime) {
  // A lifetime shorter than the head deadline, so that a sweep's time can pass the one and
  // not the other.
  Unfinished budget(100, 1 << 20, 10s, 3s);
  Closed closed;
  AddressKey key = addressKey(parse("192.0.2.1"));
  auto a = budget.admit(key, 1, closed.closer(1));
  auto b = budget.admit(key, 1, closed.closer(2));
  std::this_thread::sleep_for(20ms);
  b.restartDeadline();  // keep-alive: a new head deadline, the same lifetime
  budget.sweep(Unfinished::Clock::now() + 2s);
  EXPECT_TRUE(closed.ids.empty());
  budget.sweep(Unfinished::Clock::now() + 5s);
  EXPECT_EQ(closed.ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.closeReason(), CloseReason::lifetime);
  budget.sweep(Unfinished::Clock::now() + 60s);
  EXPECT_EQ(closed.ids.size(), 2u);  // asked once
  a.release();
  EXPECT_EQ(budget.count(), 1u);
  auto c = budget.admit(key, 1, closed.closer(3));  // the lists stay sound
  b.release();
  budget.sweep(Unfinished::Clock::now() + 5s);
  EXPECT_EQ(closed.ids, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quorvel::server
