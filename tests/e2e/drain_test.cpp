// Stopping: without --drain-timeout a signal ends the server by its default action, after one
// log line; with it, SIGTERM and SIGINT send every member away with 1001 "going away" and the
// process exits 0 once they are gone or the timeout has passed; a second signal ends it at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/raw_client.h"
#include "support/server_process.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr milliseconds kWait{5000};

std::unique_ptr<ServerProcess> start(const std::vector<std::string>& args) {
  auto server = ServerProcess::start(args);
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// Waits up to `limit` for the process to end; how it ended.
std::string endOf(ServerProcess& server, milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (server.running() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  return server.howEnded();
}

// The message of the first log line that starts with `prefix`, waiting up to kWait.
std::string logLine(ServerProcess& server, const std::string& prefix) {
  auto line = server.waitForStderrLine(
      [&](std::string_view l) {
        auto message = logMessage(l);
        return message && message->rfind(prefix, 0) == 0;
      },
      kWait);
  return line ? logMessage(*line).value_or("") : "";
}

bool connectRefused(std::uint16_t port) { return !RawClient::connect(port); }

// It says so first, in one line.
TEST(DrainTest, WithoutTheOptionASignalEndsTheServerByItsDefaultAction) {
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    auto server = start({});
    ASSERT_TRUE(server);
    auto member = WsClient::connect(server->port(), "/ws?alias=ann");
    ASSERT_TRUE(member) << member.error().message();
    ::kill(server->pid(), signal);
    EXPECT_EQ(endOf(*server, kWait), "signal " + std::to_string(signal));
    EXPECT_EQ(logLine(*server, "stopping on"),
              "stopping on " + std::string(name) + " without a drain: open connections are cut");
    for (const std::string& line : server->stderrLines())
      EXPECT_NE(logMessage(line).value_or("").rfind("drain:", 0), 0u) << "no drain without the option: " << line;
  }
}

TEST(DrainTest, MembersAreSentAwayAndTheServerExitsOnceTheyAreGone) {
  // A timeout far longer than the test may take: the exit comes from the members leaving.
  auto server = start({"--drain-timeout", "60s"});
  ASSERT_TRUE(server);
  auto ann = WsClient::connect(server->port(), "/ws?room=dev&alias=ann");
  auto bob = WsClient::connect(server->port(), "/ws?room=ops&alias=bob");
  auto cid = WsClient::connect(server->port(), "/ws?room=ops&alias=cid");
  ASSERT_TRUE(ann && bob && cid);
  auto idle = RawClient::connect(server->port());  // never sends a request
  ASSERT_TRUE(idle) << idle.error().message();
  // Every member is in its room before the signal.
  ASSERT_TRUE((*bob)->sendText("hi"));
  ASSERT_EQ((*cid)->read(kWait).data, "bob: hi");

  const auto signalled = Clock::now();
  ::kill(server->pid(), SIGTERM);
  for (auto* member : {&*ann, &*bob, &*cid}) {
    WsEvent event = (*member)->read(kWait);
    ASSERT_EQ(event.kind, WsEvent::Kind::closed) << event.error;
    EXPECT_EQ(event.closeCode, 1001);
    EXPECT_EQ(event.closeReason, "going away");
  }
  EXPECT_TRUE(idle->readUntilClosed(kWait)) << "an unfinished connection stays open";
  EXPECT_EQ(logLine(*server, "drain: SIGTERM:"),
            "drain: SIGTERM: stopped accepting; closing 3 members in 2 rooms and 1 unfinished connection; "
            "waiting up to 1m0s");
  EXPECT_TRUE(connectRefused(server->port())) << "still accepting";

  EXPECT_EQ(endOf(*server, milliseconds(30000)), "exit status 0");
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(30)) << "waited for the timeout";
  const std::string done = logLine(*server, "drain: done");
  EXPECT_NE(done.find(": 3 members closed, 0 connections cut at the timeout"), std::string::npos) << done;
}

TEST(DrainTest, AMemberThatNeverAnswersIsCutAtTheTimeout) {
  auto server = start({"--drain-timeout", "1500ms"});
  ASSERT_TRUE(server);
  auto silent = RawClient::connect(server->port());
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->upgrade("/ws?alias=mute")) << "upgrade";
  auto polite = WsClient::connect(server->port(), "/ws?alias=ann");
  ASSERT_TRUE(polite);
  std::this_thread::sleep_for(milliseconds(100));  // both entered

  const auto signalled = Clock::now();
  ::kill(server->pid(), SIGINT);
  // The silent member gets the close frame too, but never answers it.
  auto frame = silent->readFrame(kWait);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->opcode, 0x8);
  EXPECT_EQ(frame->payload, std::string("\x03\xe9going away", 12));
  EXPECT_EQ((*polite)->read(kWait).closeCode, 1001);

  EXPECT_EQ(endOf(*server, milliseconds(20000)), "exit status 0");
  EXPECT_GE(Clock::now() - signalled, milliseconds(1400)) << "ended before the timeout";
  EXPECT_EQ(logLine(*server, "drain: SIGINT:"),
            "drain: SIGINT: stopped accepting; closing 2 members in 1 room and 0 unfinished connections; "
            "waiting up to 1.5s");
  const std::string done = logLine(*server, "drain: done");
  EXPECT_NE(done.find(": 1 member closed, 1 connection cut at the timeout"), std::string::npos) << done;
  EXPECT_TRUE(silent->readUntilClosed(kWait)) << "the silent member's connection outlived the process";
}

TEST(DrainTest, ASecondSignalEndsTheServerAtOnce) {
  auto server = start({"--drain-timeout", "60s"});
  ASSERT_TRUE(server);
  auto silent = RawClient::connect(server->port());
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->upgrade("/ws?alias=mute"));
  std::this_thread::sleep_for(milliseconds(100));
  ::kill(server->pid(), SIGTERM);
  ASSERT_FALSE(logLine(*server, "drain: SIGTERM:").empty());
  EXPECT_TRUE(server->running());
  ::kill(server->pid(), SIGINT);
  EXPECT_EQ(endOf(*server, kWait), "signal " + std::to_string(SIGINT));
}

}  // namespace
}  // namespace quorvel::test
