#pragma once
#include <poll.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/link.h"
#include "client/options.h"
#include "client/pacer.h"

namespace quorvel::client {

// How the chat runs, worked out by the program from its options and environment.
struct ChatSettings {
  Options options;                // alias filled in
  bool interactive = true;        // standard input is a terminal
  bool colour = false;            // aliases in colour
  std::string knownServersPath;
};

// Where the chat shows what happens: the terminal's line editor, or standard output in
// pipe mode. Lines are single rows, already safe for a terminal.
class ChatView {
 public:
  virtual ~ChatView() = default;
  virtual void showLine(std::string_view text) = 0;
  // A notice that is not part of the conversation: standard error in pipe mode.
  virtual void warn(std::string_view text) { showLine("*** " + std::string(text)); }
  // The prompt, with the connection's state in it; a terminal only.
  virtual void setPrompt(std::string prompt) { (void)prompt; }
  virtual void bell() {}
};

// The chat without its terminal: connections, the trust question, retries, commands,
// pacing and leaving, driven by the caller's poll loop (runChat) and shown through a
// ChatView, so that it can be run and checked without a terminal.
class Chat {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Phase {
    connecting,      // a link is on its way to the room
    askingTrust,     // a new server's fingerprint is shown; no link while the person decides
    inRoom,          // the link is open
    waitingToRetry,  // the last attempt failed or the link was lost; the next one is timed
    leaving,         // our close was sent; its answer is awaited
    ended,           // exitStatus() says how
  };

  Chat(ChatSettings settings, ChatView& view);
  ~Chat();
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // Makes the first connection.
  void start(Clock::time_point now);
  // A line typed in the terminal, or nothing for its end (Ctrl-D).
  void lineEntered(std::optional<std::string> line);
  // Pipe mode: bytes read from standard input, and its end.
  void pipeData(std::string_view data);
  void pipeEnded();
  // SIGINT, SIGTERM, SIGHUP: leave as after Ctrl-D, dropping what was not sent.
  void signalled();
  // What to poll for the link (fd -1 for nothing) and when to come back at the latest.
  pollfd pollRequest() const;
  std::optional<Clock::time_point> wakeAt(Clock::time_point now);
  // Whether more input is wanted now (a pipe is read ahead only so far).
  bool wantsInput() const;
  // Moves on: the link, the timers, the sends. Call after every poll().
  void step(Clock::time_point now);

  Phase phase() const { return phase_; }
  std::optional<int> exitStatus() const { return exitStatus_; }
  // The one line for standard error after a failure.
  const std::string& failure() const { return failure_; }
  // Tab: the aliases seen in the room that start with `word`, the latest first.
  std::vector<std::string> completions(std::string_view word) const;

 private:
  Link::Settings linkSettings() const;
  void connect(Clock::time_point now);
  void trustNeeded(const std::string& fingerprint, std::vector<LinkEvent>& events);
  void askTrust(const std::string& fingerprint);
  void answerTrust(const std::string& answer);
  void handle(std::vector<LinkEvent>& events);
  void linkClosed(const LinkEvent& event);
  void fail(std::string_view text);
  void end(int status);
  void queue(std::string line);
  void pumpSends(Clock::time_point now);
  void showMessage(const std::string& message);
  void status(std::string_view state);
  void scheduleRetry(Clock::time_point now);
  bool mayRetry() const { return settings_.interactive && !settings_.options.noRetry; }

  ChatSettings settings_;
  ChatView& view_;
  Phase phase_ = Phase::connecting;
  std::unique_ptr<Link> link_;
  Pacer pacer_;
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  std::string partial_;  // pipe mode: the input line read so far
  bool partialTooLong_ = false;
  bool inputEnded_ = false;  // end of input, /quit or a signal
  std::optional<Clock::time_point> closeDeadline_;
  std::optional<Clock::time_point> retryAt_;
  bool everOpened_ = false;    // some link reached the room
  std::string lastFailure_;    // why the last attempt to connect failed
  bool failureShown_ = false;  // the first failure of a row of attempts is shown in full
  Clock::duration retryDelay_;
  std::optional<int> exitStatus_;
  std::string failure_;
  bool linesRefused_ = false;  // pipe mode: a line was too long to send
  // Trust on first use, in a terminal: the fingerprint asked about, and the one the person
  // accepted, which the next connection must present again before it is remembered.
  std::string askedFingerprint_;
  std::optional<std::string> acceptedFingerprint_;
  std::deque<std::string> aliasesSeen_;
  std::mt19937 jitter_;
};

}  // namespace quorvel::client
