// The chat without a terminal: driven as runChat drives it, shown through a view that
// records what a person would see.
#include "client/chat.h"

#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/ws_client.h"

namespace quorvel::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps what the chat shows in the order it came, so that the tests can look at the last line or
// prompt and count the bells.
class RecordingView : public ChatView {
 public:
  void showLine(std::string_view text) override { lines.emplace_back(text); }
  void warn(std::string_view text) override { warnings.emplace_back(text); }
  void setPrompt(std::string prompt) override { prompts.push_back(std::move(prompt)); }
  void bell() override { ++bells; }
  std::string all() const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
  std::vector<std::string> lines, warnings, prompts;
  int bells = 0;
};

// One turn after another, as runChat does without input, until `done` or `limit`.
bool runUntil(Chat& chat, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // `done` is looked at before the time, so a condition that already holds takes no turn and
  // succeeds even with no time left.
  const auto deadline = Chat::Clock::now() + limit;
  while (!done()) {
    const auto now = Chat::Clock::now();
    if (now >= deadline) return false;
    pollfd request = chat.pollRequest();
    // At most 50 ms a turn, so that `done` and the deadline are looked at again while nothing
    // happens.
    int wait = 50;
    // Rounded up, so that poll doesn't return just before the wake time and spin: 12.3 ms waits
    // 13. A wake time already past gives a negative count, which poll would take as no limit;
    // clamp makes it 0.
    if (std::optional<Chat::Clock::time_point> wake = chat.wakeAt(now))
      wait = std::clamp(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count()), 0, 50);
    ::poll(&request, 1, wait);
    // Called whatever poll said, since a wake time can pass without any input; the clock is read
    // again because poll may have used up to 50 ms.
    chat.step(Chat::Clock::now());
  }
  return true;
}

ChatSettings terminalSettings(std::uint16_t port) {
  ChatSettings settings;
  settings.options.server = Address{"127.0.0.1", port};
  settings.options.alias = "ann";
  settings.options.room = "dev";
  settings.options.noTLS = true;
  settings.interactive = true;
  return settings;
}

TEST(ChatTest, CommandsAndRetriesWithoutAServer) {
  auto port = test::freeLoopbackPort();
  ASSERT_TRUE(port);
  RecordingView view;
  Chat chat(terminalSettings(*port), view);
  chat.start(Chat::Clock::now());
  ASSERT_TRUE(runUntil(chat, [&] { return chat.phase() == Chat::Phase::waitingToRetry; })) << view.all();
  EXPECT_THAT(view.all(), HasSubstr("*** cannot connect to 127.0.0.1:" + std::to_string(*port) + ": connection refused"));
  EXPECT_THAT(view.prompts.back(), StartsWith("[not connected (connection refused), retrying in "));

  // Blank lines must not even bring the notice that "hello" gets below.
  const std::size_t before = view.lines.size();
  chat.lineEntered("");
  chat.lineEntered(" \t ");
  EXPECT_EQ(view.lines.size(), before) << "empty lines are no messages";
  chat.lineEntered("/help");
  EXPECT_THAT(view.all(), HasSubstr("/quit    leave"));
  chat.lineEntered("hello");
  EXPECT_EQ(view.lines.back(), "*** not connected; the line will be sent after reconnecting");

  // "hello" is still waiting to be sent, yet /quit ends the chat as a success.
  chat.lineEntered("/quit");
  ASSERT_TRUE(runUntil(chat, [&] { return chat.phase() == Chat::Phase::ended; }));
  EXPECT_EQ(chat.exitStatus(), 0);
  EXPECT_EQ(chat.failure(), "");
}

TEST(ChatTest, NoRetryEndsWithTheFailure) {
  auto port = test::freeLoopbackPort();
  ASSERT_TRUE(port);
  RecordingView view;
  ChatSettings settings = terminalSettings(*port);
  // The refusal that led to waitingToRetry above now ends the chat, and failure() holds the text
  // without the "*** ".
  settings.options.noRetry = true;
  Chat chat(settings, view);
  chat.start(Chat::Clock::now());
  ASSERT_TRUE(runUntil(chat, [&] { return chat.phase() == Chat::Phase::ended; }));
  EXPECT_EQ(chat.exitStatus(), 1);
  EXPECT_EQ(chat.failure(), "cannot connect to 127.0.0.1:" + std::to_string(*port) + ": connection refused");
}

TEST(ChatTest, InTheRoom) {
  auto server = test::ServerProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  RecordingView view;
  ChatSettings settings = terminalSettings((*server)->port());
  // Without times the lines below can be compared whole.
  settings.options.noTimestamps = true;
  Chat chat(settings, view);
  chat.start(Chat::Clock::now());
  ASSERT_TRUE(runUntil(chat, [&] { return chat.phase() == Chat::Phase::inRoom; })) << view.all();
  EXPECT_EQ(view.prompts.back(), "> ");
  auto bob = test::WsClient::connect((*server)->port(), "/ws?room=dev&alias=bob");
  ASSERT_TRUE(bob);
  ASSERT_TRUE((*bob)->sendText("hi all"));
  ASSERT_TRUE((*bob)->sendText("and hi ann"));
  ASSERT_TRUE(runUntil(chat, [&] { return view.all().find("hi ann") != std::string::npos; })) << view.all();
  EXPECT_EQ(view.lines[view.lines.size() - 2], "bob: hi all");
  // Reverse video and the one bell belong to the second line, which names ann; the first is shown
  // plain.
  EXPECT_EQ(view.lines.back(), "\x1b[7mbob: and hi ann\x1b[0m");
  EXPECT_EQ(view.bells, 1);
  EXPECT_EQ(chat.completions("b"), std::vector<std::string>{"bob"});
  EXPECT_TRUE(chat.completions("x").empty());

  // Entered with no turn between them: the line must still go out before /quit ends the chat, as
  // Bob's read shows.
  chat.lineEntered("hello bob");
  chat.lineEntered("/quit");
  ASSERT_TRUE(runUntil(chat, [&] { return chat.phase() == Chat::Phase::ended; }));
  EXPECT_EQ(chat.exitStatus(), 0);
  test::WsEvent event = (*bob)->read(5s);
  ASSERT_EQ(event.kind, test::WsEvent::Kind::message) << event.error;
  EXPECT_EQ(event.data, "ann: hello bob");
}

// Pipe mode: received lines as they are (no time, no highlight), every non-empty input
// line sent, and the end once all went out.
TEST(ChatTest, PipeMode) {
  auto server = test::ServerProcess::start();
  ASSERT_TRUE(server) << server.error().message();
  auto bob = test::WsClient::connect((*server)->port(), "/ws?room=dev&alias=bob");
  ASSERT_TRUE(bob);
  RecordingView view;
  ChatSettings settings = terminalSettings((*server)->port());
  // Times stay switched on in the settings, so their absence below is due to pipe mode.
  settings.interactive = false;
  Chat chat(settings, view);
  chat.start(Chat::Clock::now());
  ASSERT_TRUE(runUntil(chat, [&] { return chat.phase() == Chat::Phase::inRoom; })) << view.all();
  ASSERT_TRUE((*bob)->sendText("hi ann"));
  ASSERT_TRUE(runUntil(chat, [&] { return !view.lines.empty(); }));
  // Compared whole: no notice about the connection may be among the received lines.
  EXPECT_EQ(view.lines, std::vector<std::string>{"bob: hi ann"});
  EXPECT_EQ(view.bells, 0);

  // "two" has no line end yet and waits for the "\n" of the next call; the empty line before it is
  // dropped.
  chat.pipeData("one\n\ntwo");
  chat.pipeData("\n");
  // The input ends before any of it had a turn to go out, so the chat must send both lines first.
  chat.pipeEnded();
  ASSERT_TRUE(runUntil(chat, [&] { return chat.phase() == Chat::Phase::ended; }));
  EXPECT_EQ(chat.exitStatus(), 0);
  for (const char* expected : {"ann: one", "ann: two"}) {
    test::WsEvent event = (*bob)->read(5s);
    ASSERT_EQ(event.kind, test::WsEvent::Kind::message) << event.error;
    EXPECT_EQ(event.data, expected);
  }
  // A timeout or a close passes here; a third message fails.
  EXPECT_NE((*bob)->read(300ms).kind, test::WsEvent::Kind::message) << "no empty message";
}

}  // namespace
}  // namespace quorvel::client
