// The admin listener (--admin-addr): metrics after a scripted chat, health and readiness,
// its routes and its defences against hostile clients.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "support/metrics_text.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// A server with an admin listener on a loopback port of its own.
struct AdminServer {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t adminPort = 0;
};

std::optional<AdminServer> startWithAdmin(std::vector<std::string> extraArgs = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {  // the chosen port may be taken meanwhile
    auto port = freeLoopbackPort();
    if (!port) continue;
    std::vector<std::string> args = {"--admin-addr", "127.0.0.1:" + std::to_string(*port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto server = ServerProcess::start(args);
    if (server) return AdminServer{std::move(*server), *port};
  }
  ADD_FAILURE() << "no server with an admin listener came up";
  return std::nullopt;
}

std::optional<HttpResponse> request(std::uint16_t port, const std::string& request) {
  auto client = RawClient::connect(port);
  if (!client) return std::nullopt;
  if (!client->send(request)) return std::nullopt;
  auto response = client->readResponse();
  if (!response) return std::nullopt;
  return *response;
}

std::optional<HttpResponse> get(std::uint16_t port, const std::string& path) {
  return request(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

std::map<std::string, std::string> scrape(std::uint16_t adminPort) {
  auto r = get(adminPort, "/metrics");
  EXPECT_TRUE(r && r->status == 200);
  return r ? exposedSamples(r->body) : std::map<std::string, std::string>{};
}

// Scrapes until every expected sample has its value (a write is counted just after it
// completes, so a client may see the data a moment before the counter moves), at most 10 s.
// Returns the differences left, empty when all matched.
std::string awaitSamples(std::uint16_t adminPort, const std::map<std::string, std::string>& expected) {
  std::string differences;
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    auto got = scrape(adminPort);
    differences.clear();
    for (const auto& [name, value] : expected) {
      auto it = got.find(name);
      std::string actual = it == got.end() ? "(absent)" : it->second;
      if (actual != value) differences += name + " = " + actual + ", expected " + value + "\n";
    }
    if (differences.empty()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return differences;
}

// promtool's verdict on `text`, or nullopt without promtool.
std::optional<std::string> promtoolProblems(const std::string& text) {
  if (::access("/usr/bin/promtool", X_OK) != 0) return std::nullopt;
  char path[] = "/tmp/quorvel-metrics-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "no temporary file";
  ::close(fd);
  std::ofstream(path) << text;
  std::string command = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "promtool did not start";
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = ::pclose(pipe);
  ::unlink(path);
  if (status != 0) return "promtool failed: " + output;
  return output;  // empty when it found nothing to say
}

std::string relayed(const std::string& alias, const std::string& text) { return alias + ": " + text; }

// A scripted chat in two rooms, two refused upgrades, then the metrics, exactly; and the
// gauges back down once everyone has left.
TEST(AdminMetrics, ScriptedChatIsCountedExactly) {
  auto server = startWithAdmin();
  ASSERT_TRUE(server);
  const std::uint16_t port = server->process->port(), admin = server->adminPort;

  auto health = get(admin, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  auto ready = get(admin, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);

  auto ann = WsClient::connect(port, "/ws?room=dev&alias=ann");
  auto bob = WsClient::connect(port, "/ws?room=dev&alias=bob");
  auto cat = WsClient::connect(port, "/ws?room=dev&alias=cat");
  auto dan = WsClient::connect(port, "/ws?alias=dan");
  ASSERT_TRUE(ann && bob && cat && dan);

  std::uint64_t bytes = 0;  // the relayed frames: a 2-byte header for these short texts
  auto say = [&](WsClient& from, const std::string& alias, const std::string& text,
                 std::vector<WsClient*> to) {
    ASSERT_TRUE(from.sendText(text));
    for (WsClient* member : to) {
      WsEvent e = member->read(std::chrono::seconds(5));
      ASSERT_EQ(e.kind, WsEvent::Kind::message) << e.error;
      EXPECT_EQ(e.data, relayed(alias, text));
      bytes += 2 + relayed(alias, text).size();
    }
  };
  say(**ann, "ann", "hello", {bob->get(), cat->get()});
  say(**ann, "ann", "anyone?", {bob->get(), cat->get()});
  say(**ann, "ann", "", {bob->get(), cat->get()});
  say(**bob, "bob", "hi ann", {ann->get(), cat->get()});
  say(**dan, "dan", "alone here", {});

  // Refused upgrades: a browser's Origin (403) and a wrong path (404).
  const std::string handshake = " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  auto origin = request(port, "GET /ws" + handshake + "Origin: http://example.com\r\nConnection: close\r\n\r\n");
  auto path = request(port, "GET /chat" + handshake + "Connection: close\r\n\r\n");
  ASSERT_TRUE(origin && path);
  EXPECT_EQ(origin->status, 403);
  EXPECT_EQ(path->status, 404);

  EXPECT_EQ(awaitSamples(admin, {{"quorvel_rooms", "2"},
                                 {"quorvel_members", "4"},
                                 {"quorvel_open_connections{transport=\"plain\"}", "4"},
                                 {"quorvel_open_connections{transport=\"tls\"}", "0"},
                                 {"quorvel_messages_received_total", "5"},
                                 {"quorvel_deliveries_written_total", "8"},
                                 {"quorvel_relayed_bytes_total", std::to_string(bytes)},
                                 {"quorvel_upgrade_refusals_total{code=\"403\"}", "1"},
                                 {"quorvel_upgrade_refusals_total{code=\"404\"}", "1"},
                                 {"quorvel_upgrade_refusals_total{code=\"429\"}", "0"},
                                 {"quorvel_stalled_members_dropped_total", "0"},
                                 {"quorvel_tls_handshake_failures_total", "0"},
                                 {"quorvel_accept_errors_total", "0"}}),
            "");

  auto r = get(admin, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto got = exposedSamples(r->body);
  for (const char* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                           "process_max_fds", "process_cpu_seconds_total", "process_start_time_seconds",
                           "quorvel_rate_limit_wait_seconds_total"})
    EXPECT_TRUE(got.count(name)) << name;
  EXPECT_GT(std::stod(got["process_open_fds"]), 4.0);
  EXPECT_GT(std::stod(got["process_start_time_seconds"]), 1.7e9);
  auto problems = promtoolProblems(r->body);
  if (problems) {
    EXPECT_EQ(*problems, "");
  }

  for (auto* client : {ann->get(), bob->get(), cat->get(), dan->get()}) EXPECT_TRUE(client->close());
  EXPECT_EQ(awaitSamples(admin, {{"quorvel_rooms", "1"},
                                 {"quorvel_members", "0"},
                                 {"quorvel_open_connections{transport=\"plain\"}", "0"}}),
            "");
  EXPECT_TRUE(server->process->running()) << server->process->howEnded();
  if (!problems) GTEST_SKIP() << "promtool is not installed: the exposition was not checked by it";
}

// A member that stops reading is dropped after its 5 s write deadline, and counted.
TEST(AdminMetrics, StalledMemberDropIsCounted) {
  auto server = startWithAdmin({"--max-per-ip", "0"});
  ASSERT_TRUE(server);
  const std::uint16_t port = server->process->port(), admin = server->adminPort;

  auto stalled = RawClient::connect(port, RawOptions{4096, ""});
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->upgrade("/ws?room=stall&alias=s"));
  auto sender = WsClient::connect(port, "/ws?room=stall&alias=b");
  auto third = WsClient::connect(port, "/ws?room=stall&alias=c");
  ASSERT_TRUE(sender && third);

  // Messages of 256 KiB (one a second at the byte rate) until the stalled member is gone.
  const std::string payload(262144, 'x');
  bool dropped = false;
  for (int i = 0; i < 40 && !dropped; ++i) {
    ASSERT_TRUE((*sender)->sendText(payload, std::chrono::seconds(30)));
    WsEvent e = (*third)->read(std::chrono::seconds(25));
    ASSERT_EQ(e.kind, WsEvent::Kind::message) << "message " << i << ": " << e.error;
    dropped = scrape(admin)["quorvel_stalled_members_dropped_total"] == "1";
  }
  ASSERT_TRUE(dropped) << "the stalled member was never dropped";
  EXPECT_EQ(awaitSamples(admin, {{"quorvel_members", "2"},
                                 {"quorvel_stalled_members_dropped_total", "1"}}),
            "");
  auto waited = scrape(admin)["quorvel_rate_limit_wait_seconds_total"];
  EXPECT_GT(std::stod(waited.empty() ? "0" : waited), 1.0) << "256 KiB messages beyond the burst wait for the byte rate";
}

// Only GET and HEAD of the three pages; everything else gets an error, nothing harms the server.
TEST(AdminListener, RoutesMethodsAndHostileRequests) {
  auto server = startWithAdmin();
  ASSERT_TRUE(server);
  const std::uint16_t admin = server->adminPort;

  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", 405, "method not allowed\n"},
      {"PUT /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method not allowed\n"},
      {"GET /healthz?verbose HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok\n"},
      {"GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"\x01\x02\x03 garbage\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    auto r = request(admin, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
  }
  // HEAD: the head of the GET reply, without its body.
  {
    auto client = RawClient::connect(admin);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto all = client->readUntilClosed();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *all;
    EXPECT_NE(all->find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(all->substr(all->size() - 4), "\r\n\r\n") << "HEAD got a body";
  }

  // A head far over the limit is refused with 431, or the connection simply ends.
  {
    auto client = RawClient::connect(admin);
    ASSERT_TRUE(client);
    (void)client->send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1 << 20, 'a'),
                       std::chrono::seconds(2));
    auto r = client->readResponse();
    if (r) {
      EXPECT_EQ(r->status, 431);
    }
  }
  // Idle connections from several addresses fill every admin slot: the next one is closed at
  // once, and the idle ones are closed at their deadline, after which the listener serves
  // again. (A connection of the steps above may still hold its slot for a moment: a
  // connection closed at once is tried again.)
  std::vector<RawClient> idle;
  for (int attempt = 0; attempt < 64 && idle.size() < limits::adminMaxConnections; ++attempt) {
    const std::string source = "127.0.0." + std::to_string(10 + idle.size() / limits::adminMaxPerAddress);
    auto client = RawClient::connect(admin, {.sourceAddress = source});
    ASSERT_TRUE(client);
    if (client->send("GET /metr") && client->quietFor(std::chrono::milliseconds(100))) idle.push_back(std::move(*client));
  }
  ASSERT_EQ(idle.size(), limits::adminMaxConnections);
  auto extra = RawClient::connect(admin, {.sourceAddress = "127.0.0.99"});
  ASSERT_TRUE(extra);
  (void)extra->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto extraResponse = extra->readResponse();
  EXPECT_FALSE(extraResponse) << "a connection beyond the limit was served: " << extraResponse->head;
  for (RawClient& client : idle) EXPECT_TRUE(client.readUntilClosed(std::chrono::seconds(15)));
  auto after = get(admin, "/healthz");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // The public listener answers as before.
  auto pub = get(server->process->port(), "/metrics");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->status, 404);
  EXPECT_TRUE(server->process->running()) << server->process->howEnded();
}

// One peer holding many slow connections gets its share of the admin slots and no more, so
// health checks from elsewhere are answered all the same.
TEST(AdminListener, OnePeerCannotKeepHealthChecksOut) {
  auto server = startWithAdmin();
  ASSERT_TRUE(server);
  const std::uint16_t admin = server->adminPort;
  std::vector<RawClient> slow;
  for (int i = 0; i < 100; ++i) {
    auto client = RawClient::connect(admin, {.sourceAddress = "127.0.0.2"});
    if (!client) continue;  // beyond the share the listener resets at accept, maybe before this returned
    (void)client->send("GET /heal");  // one beyond the share may already be reset
    slow.push_back(std::move(*client));
  }
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    auto checker = RawClient::connect(admin, {.sourceAddress = "127.0.0.3"});
    if (!checker || !checker->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
    auto r = checker->readResponse();
    if (r && r->status == 200) ++answered;
  }
  EXPECT_EQ(answered, 30);
  // Of the 100, the share is held and the rest were reset on accept.
  std::size_t open = 0;
  for (RawClient& client : slow) open += client.quietFor(std::chrono::milliseconds(1)) ? 1 : 0;
  EXPECT_LE(open, limits::adminMaxPerAddress);
}

// Without --admin-addr nothing else listens; an admin address that cannot be bound is fatal.
// Waits up to 5 s for /readyz to answer `status`.
bool readyzBecomes(std::uint16_t adminPort, int status) {
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
    auto r = get(adminPort, "/readyz");
    if (r && r->status == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A load balancer stops sending new members as soon as the drain starts; the process still
// serves (healthz) until it exits.
TEST(AdminReadiness, TurnsFalseWhenTheDrainStarts) {
  auto server = startWithAdmin({"--drain-timeout", "60s"});
  ASSERT_TRUE(server);
  const std::uint16_t admin = server->adminPort;
  ASSERT_TRUE(readyzBecomes(admin, 200));
  auto silent = RawClient::connect(server->process->port());  // never answers the close: the drain lasts
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->upgrade("/ws?alias=mute"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ::kill(server->process->pid(), SIGTERM);
  EXPECT_TRUE(readyzBecomes(admin, 503));
  auto health = get(admin, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ::kill(server->process->pid(), SIGKILL);
}

// With --redis and no Redis to be reached, the server is alive but not ready, and says why.
TEST(AdminReadiness, FalseWhileRedisIsUnreachable) {
  auto nobody = freeLoopbackPort();  // nothing listens there
  ASSERT_TRUE(nobody);
  auto server = startWithAdmin({"--redis", "127.0.0.1:" + std::to_string(*nobody)});
  ASSERT_TRUE(server);
  EXPECT_TRUE(readyzBecomes(server->adminPort, 503));
  auto health = get(server->adminPort, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  std::string differences = awaitSamples(server->adminPort, {{"quorvel_broker_up", "0"}});
  EXPECT_TRUE(differences.empty()) << differences;
}

TEST(AdminListener, OffByDefaultAndFatalWhenTaken) {
  auto plain = ServerProcess::start();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)->listeningPorts(), std::vector<std::uint16_t>{(*plain)->port()});

  const std::string taken = "127.0.0.1:" + std::to_string((*plain)->port());
  auto outcome = runServerToCompletion({"--no-tls", "--addr", "127.0.0.1:0", "--admin-addr", taken});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exitStatus, 1);
  EXPECT_NE(outcome->err.find("listen tcp " + taken + ": bind: address already in use"), std::string::npos)
      << outcome->err;
  EXPECT_EQ(outcome->out, "");
}

}  // namespace
}  // namespace quorvel::test
