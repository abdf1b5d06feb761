/*
 * Runs the chat from one poll loop that waits on the link, the input and a signal descriptor
 * together. What arrives is handed to `Chat`, which decides what to do and when to end, and which
 * shows its output through a view: plain writes for pipes, the line editor for a terminal. Each
 * round handles signals first, then input, then lets the chat step. The editor is gone before the
 * final error line is written.
 */
#include "client/run_chat.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "client/line_editor.h"
#include "client/screen_text.h"
#include "common/write_all.h"

namespace quorvel::client {
namespace {

using Clock = Chat::Clock;

// No wake time gives -1, a wait without limit, and a time already reached gives 0. The rest is
// rounded up: 0.4 ms becomes 1, where 0 would make the loop spin until the time came.
int pollTimeout(std::optional<Clock::time_point> wake, Clock::time_point now) {
  if (!wake) return -1;
  if (*wake <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count());
}

// Pipe mode: received lines to standard output.
class PlainView : public ChatView {
 public:
  void showLine(std::string_view text) override { writeAll(STDOUT_FILENO, std::string(text) + "\n"); }
  void warn(std::string_view text) override { writeAll(STDERR_FILENO, "quorvel: " + std::string(text) + "\n"); }
};

// A terminal: lines above the input line, the state in the prompt.
class TerminalView : public ChatView {
 public:
  // The editor is borrowed: `runChat` sets it once built and clears it before destroying it.
  // Without one, lines go straight to standard output, while prompts and bells are dropped.
  void attach(LineEditor* editor) { editor_ = editor; }
  void showLine(std::string_view text) override {
    if (editor_ != nullptr) editor_->printAbove(text);
    else writeAll(STDOUT_FILENO, std::string(text) + "\n");
  }
  void setPrompt(std::string prompt) override {
    if (editor_ != nullptr) editor_->setPrompt(std::move(prompt));
  }
  void bell() override {
    if (editor_ != nullptr) editor_->bell();
  }

 private:
  LineEditor* editor_ = nullptr;
};

}  // namespace

int runChat(const ChatSettings& settings) {
  // Signals arrive as readable data, in order with everything else.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Only the line editor has a use for a changed window size.
  if (settings.interactive) sigaddset(&signals, SIGWINCH);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  // A signalfd delivers only signals that are blocked; unblocked, they would take their usual
  // action instead.
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  PlainView plain;
  TerminalView terminal;
  // The cast gives both branches the same type, so the chat gets a reference to one of the two
  // views.
  Chat chat(settings, settings.interactive ? static_cast<ChatView&>(terminal) : plain);
  std::unique_ptr<LineEditor> editor;
  if (settings.interactive) {
    // The callbacks refer to `chat`, so the editor must not outlive it.
    editor = std::make_unique<LineEditor>(
        "> ", [&chat](std::optional<std::string> line) { chat.lineEntered(std::move(line)); },
        [&chat](std::string_view word) { return chat.completions(word); });
    terminal.attach(editor.get());
  }
  chat.start(Clock::now());
  while (!chat.exitStatus()) {
    const Clock::time_point now = Clock::now();
    // poll() skips a negative descriptor, so the array keeps its layout while the chat wants no
    // input or the link waits for nothing.
    pollfd fds[3] = {chat.pollRequest(), {chat.wantsInput() ? STDIN_FILENO : -1, POLLIN, 0}, {signalFd, POLLIN, 0}};
    // Leaving here means no exit status is set, which is how the code after the loop recognises a
    // failed poll.
    if (::poll(fds, 3, pollTimeout(chat.wakeAt(now), now)) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) {
      signalfd_siginfo info{};
      // Reads until nothing is left, so several pending signals are handled in one round; the
      // descriptor does not block.
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGWINCH) {
          if (editor) editor->resized();
        } else {
          chat.signalled();
        }
      }
    }
    // A signal handled just above may have ended the chat; its input is then left unread.
    if (fds[1].revents != 0 && !chat.exitStatus()) {
      if (editor) {
        editor->readable();
      } else {
        char buffer[64 * 1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // An interrupted read is simply tried again in a later round; end of input and other
        // errors both end the pipe.
        if (n > 0) chat.pipeData(std::string_view(buffer, static_cast<std::size_t>(n)));
        else if (n == 0 || errno != EINTR) chat.pipeEnded();
      }
    }
    // Runs after a mere timeout too, because the wake time may be what ended the wait.
    if (!chat.exitStatus()) chat.step(Clock::now());
  }
  // The terminal back as it was, then the one line that says what went wrong.
  terminal.attach(nullptr);
  // The view was detached first, so it holds no pointer to the destroyed editor.
  editor.reset();
  if (signalFd >= 0) ::close(signalFd);
  if (!chat.exitStatus()) {
    writeAll(STDERR_FILENO, "quorvel: poll failed\n");
    return 1;
  }
  // Control characters in the reason are made visible, which also keeps it to one line.
  if (!chat.failure().empty()) writeAll(STDERR_FILENO, "quorvel: " + neutralise(chat.failure()) + "\n");
  return *chat.exitStatus();
}

}  // namespace quorvel::client
