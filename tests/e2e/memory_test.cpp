// Resident memory under load that costs memory: unfinished connections stay within their
// budget (plus a stated overhead) whether they hold long heads or pending TLS handshakes,
// from many addresses; and memory comes back after many relay members have left.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "net/asio_path.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/server_test.h"
#include "tlstrust/pki.h"

namespace quorvel::test {
namespace {

namespace pki = quorvel::tlstrust::testing;

// Under AddressSanitizer resident memory is its allocator's (quarantine, shadow, no trim), so
// figures of what the server holds mean nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kSanitizedWhy = "resident memory under AddressSanitizer is its allocator's, not the server's";

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr std::size_t MiB = 1048576;
// What unfinished connections may add to resident memory beyond their budget (the README
// states it).
constexpr std::size_t kStatedOverhead = limits::unfinishedOverhead;

// The resident memory of a process, in bytes; 0 when it can't be read.
std::size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Follows a process's resident memory from a thread of its own and keeps the highest seen.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), residentBytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~PeakWatch() { stopNow(); }
  std::size_t stopNow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

// Enough descriptors for thousands of client sockets (within the hard limit).
void raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  ASSERT_GE(limit.rlim_max, wanted) << "the hard descriptor limit is too low for this test";
  limit.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

std::string sourceAddress(std::size_t index, std::size_t perAddress) {
  return "127.0.0." + std::to_string(10 + index / perAddress);
}

class MemoryTest : public ServerTest {};

TEST_F(MemoryTest, LongUnfinishedHeadsFromManyAddressesStayWithinTheBudget) {
  if (kSanitized) GTEST_SKIP() << kSanitizedWhy;
  raiseDescriptorLimit(4096);
  startServer();
  const std::size_t before = residentBytes(server_->pid());
  ASSERT_GT(before, 0u);
  PeakWatch watch(server_->pid());
  // 1,200 heads of 1 MiB from 24 addresses: over four times the budget.
  const std::string head = "GET /ws?alias=" + std::string(MiB, 'a');
  std::vector<RawClient> clients;
  for (std::size_t i = 0; i < 1200; ++i) {
    auto client = RawClient::connect(server_->port(), {.sourceAddress = sourceAddress(i, 50)});
    ASSERT_TRUE(client) << i << ": " << client.error().message();
    (void)client->send(head, seconds(20));  // the budget may close it while it sends
    clients.push_back(std::move(*client));
  }
  const std::size_t peak = watch.stopNow();
  std::cout << "resident: " << before / 1024 << " KiB before, " << peak / 1024 << " KiB at the peak\n";
  EXPECT_LE(peak - before, limits::maxUnfinishedBytes + kStatedOverhead);
  // The youngest are still being served.
  EXPECT_TRUE(clients.back().quietFor(std::chrono::milliseconds(100)));
}

// The first flight of a TLS 1.3 client, made once and sent on every connection: the server
// answers each with its own flight and then waits for a Finished that never comes.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(std::max(0L, size)));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Opens `count` connections that each send `hello` and waits until each got an answer.
void openPendingHandshakes(std::uint16_t port, const std::string& hello, std::size_t first, std::size_t count,
                           std::vector<RawClient>& clients) {
  for (std::size_t i = first; i < first + count; ++i) {
    auto client = RawClient::connect(port, {.sourceAddress = sourceAddress(i, 100)});
    ASSERT_TRUE(client) << i << ": " << client.error().message();
    ASSERT_TRUE(client->send(hello)) << i;
    clients.push_back(std::move(*client));
  }
  // The server's flight arrives (or the budget closed the connection): either way the server
  // has done its part.
  for (std::size_t i = first; i < first + count; ++i) {
    pollfd p{clients[i].fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << i;
  }
}

TEST(MemoryTlsTest, PendingTLSHandshakesFromManyAddressesStayWithinTheBudget) {
  if (kSanitized) GTEST_SKIP() << kSanitizedWhy;
  raiseDescriptorLimit(8192);
  pki::TempDir dir;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1), 0);
  auto port = freeLoopbackPort();
  ASSERT_TRUE(port);
  auto server = ServerProcess::startWithArgs({"--addr", "127.0.0.1:" + std::to_string(*port)});
  ASSERT_TRUE(server) << server.error().message();
  const pid_t pid = (*server)->pid();
  const std::string hello = clientHello();
  ASSERT_GT(hello.size(), 100u);

  std::vector<RawClient> clients;
  // A first connection makes what every later one reuses (the loops' buffers, OpenSSL's
  // tables), so that the measure below is of handshakes alone.
  openPendingHandshakes(*port, hello, 0, 10, clients);
  const std::size_t before = residentBytes(pid);
  PeakWatch watch(pid);
  // What one pending handshake holds (the figure in common/limits.h): within the budget.
  constexpr std::size_t measured = 2000;
  openPendingHandshakes(*port, hello, 10, measured, clients);
  const std::size_t each = (residentBytes(pid) - before) / measured;
  std::cout << "resident memory per pending TLS handshake: " << each << " bytes (charged "
            << limits::unfinishedConnectionBytes + limits::pendingHandshakeBytes << ")\n";
  // 7,000 from 70 addresses: beyond the budget, the oldest are closed.
  openPendingHandshakes(*port, hello, 10 + measured, 7000 - 10 - measured, clients);
  const std::size_t peak = watch.stopNow();
  std::cout << "resident: " << before / 1024 << " KiB before, " << peak / 1024 << " KiB at the peak\n";
  EXPECT_LE(peak - before, limits::maxUnfinishedBytes + kStatedOverhead);
  EXPECT_TRUE((*server)->running()) << (*server)->howEnded();
}

TEST_F(MemoryTest, MemoryComesBackAfterManyMembersLeft) {
  if (kSanitized) GTEST_SKIP() << kSanitizedWhy;
  if (!net::usesAsioInternals()) GTEST_SKIP() << "Asio's public path keeps the reactor's idle states (net/asio_path.h)";
  raiseDescriptorLimit(8192);
  startServer({"--max-per-ip", "0"});
  // What the first connections make once (buffers of the loops) is part of "before".
  {
    auto warm = RawClient::connect(server_->port());
    ASSERT_TRUE(warm && warm->upgrade("/ws?room=warm"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t before = residentBytes(server_->pid());
  {
    std::vector<RawClient> members;
    for (std::size_t i = 0; i < 5000; ++i) {
      auto client = RawClient::connect(server_->port(), {.sourceAddress = sourceAddress(i, 100)});
      ASSERT_TRUE(client) << i << ": " << client.error().message();
      auto reply = client->upgrade("/ws?room=r" + std::to_string(i % 50) + "&alias=m");
      ASSERT_TRUE(reply) << i << ": " << reply.error().message();
      members.push_back(std::move(*client));
    }
    std::cout << "resident with 5,000 members: " << residentBytes(server_->pid()) / 1024 << " KiB\n";
  }
  std::this_thread::sleep_for(seconds(10));
  const std::size_t after = residentBytes(server_->pid());
  std::cout << "resident: " << before / 1024 << " KiB before, " << after / 1024 << " KiB 10 s after they left\n";
  EXPECT_LE(after, before + before / 5);
}

}  // namespace
}  // namespace quorvel::test
