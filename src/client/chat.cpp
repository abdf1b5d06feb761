#include "client/chat.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "client/line_editor.h"
#include "client/link.h"
#include "client/pacer.h"
#include "client/known_servers.h"
#include "client/screen_text.h"
#include "client/trust.h"
#include "common/write_all.h"

namespace quorvel::client {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto closingGrace = 5s;
constexpr auto firstRetry = 500ms;
constexpr auto lastRetry = 30s;
// Input is read ahead of sending only this far; the rest waits in the pipe.
constexpr std::size_t readAhead = 4 * maxMessageBytes;
// Frames handed to the transport ahead of the network.
constexpr std::size_t sendAhead = 256 * 1024;
// Aliases remembered for Tab, the most recent ones.
constexpr std::size_t aliasesKept = 256;

constexpr std::string_view helpLines[] = {
    "*** commands:",
    "***   /help    this list",
    "***   /quit    leave (Ctrl-D too)",
    "*** Tab completes the aliases seen in the room; any other line is sent as it is.",
};

void complain(std::string_view text) { writeAll(STDERR_FILENO, "quorvel: " + neutralise(text) + "\n"); }

int pollTimeout(std::optional<Clock::time_point> wake, Clock::time_point now) {
  if (!wake) return -1;
  if (*wake <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count());
}

// "14:05 " in local time.
std::string timestampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return {};
  char text[16];
  std::strftime(text, sizeof text, "%H:%M ", &local);
  return text;
}

bool onlySpaces(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

class Chat {
 public:
  explicit Chat(const ChatSettings& settings) : settings_(settings), pacer_(Clock::now()) {}
  int run();

 private:
  Link::Settings linkSettings() const;
  void connect(Clock::time_point now);
  void trustNeeded(const std::string& fingerprint, std::vector<LinkEvent>& events);
  void askTrust(const std::string& fingerprint);
  void answerTrust(const std::string& answer);
  void handle(std::vector<LinkEvent>& events);
  void linkClosed(const LinkEvent& event);
  void fail(std::string_view text);
  void lineEntered(std::optional<std::string> line);
  void readPipe();
  void pumpSends(Clock::time_point now);
  void showLine(std::string_view text);
  void showMessage(const std::string& message);
  void status(std::string_view state);
  void scheduleReconnect(Clock::time_point now);
  std::vector<std::string> completions(std::string_view word) const;
  bool mayRetry() const { return settings_.interactive && !settings_.options.noRetry; }

  ChatSettings settings_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<LineEditor> editor_;
  Pacer pacer_;
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  std::string partial_;        // pipe mode: the input line read so far
  bool partialTooLong_ = false;
  bool inputEnded_ = false;    // end of input, /quit or a signal
  bool closeStarted_ = false;
  std::optional<Clock::time_point> closeDeadline_;
  std::optional<Clock::time_point> retryAt_;
  bool everOpened_ = false;   // some link reached the room
  bool linkWasOpen_ = false;  // the current link reached the room
  std::string lastFailure_;   // why the last attempt to connect failed
  bool failureShown_ = false; // the first failure of a row of attempts is shown in full
  Clock::duration retryDelay_ = firstRetry;
  std::optional<int> exitStatus_;
  std::string failure_;  // the one line told on standard error at the end
  bool linesRefused_ = false;  // pipe mode: a line was too long to send
  // Trust on first use, in a terminal: the fingerprint asked about, and the one the person
  // accepted, which the next connection must present again before it is remembered.
  std::optional<std::string> askedFingerprint_;
  std::optional<std::string> acceptedFingerprint_;
  std::deque<std::string> aliasesSeen_;
  std::mt19937 jitter_{std::random_device{}()};
};

Link::Settings Chat::linkSettings() const {
  Link::Settings link;
  link.join.server = settings_.options.server;
  link.join.room = settings_.options.room;
  link.join.alias = settings_.options.alias;
  link.join.pipe = !settings_.interactive;
  link.tls = !settings_.options.noTLS;
  return link;
}

void Chat::connect(Clock::time_point now) {
  retryAt_.reset();
  linkWasOpen_ = false;
  if (everOpened_ || !lastFailure_.empty()) status("reconnecting to " + settings_.options.server.text() + "...");
  else status("connecting to " + settings_.options.server.text() + "...");
  Result<std::unique_ptr<Link>> started = Link::start(linkSettings());
  if (!started) {
    link_.reset();
    LinkEvent failed{LinkEvent::Kind::closed, started.error().message()};
    linkClosed(failed);
    (void)now;
    return;
  }
  link_ = std::move(*started);
}

void Chat::fail(std::string_view text) {
  // Told once the terminal is given back (the editor may be the caller).
  if (!exitStatus_) failure_ = std::string(text);
  exitStatus_ = 1;
}

void Chat::trustNeeded(const std::string& fingerprint, std::vector<LinkEvent>& events) {
  const std::string key = settings_.options.server.text();
  const KnownServers known(settings_.knownServersPath);
  const TrustLookup found = lookUpServer(known, key, fingerprint);
  switch (found.kind) {
    case TrustLookup::Kind::known:
      link_->trust("TLS, known fingerprint " + fingerprint, events);
      return;
    case TrustLookup::Kind::changed:
    case TrustLookup::Kind::failed:
      link_->distrust(found.text, events);
      return;
    case TrustLookup::Kind::unknown:
      break;
  }
  auto rememberAndGoOn = [&] {
    if (Result<void> stored = known.remember(key, fingerprint); !stored) {
      link_->distrust("cannot remember the server: " + stored.error().message(), events);
      return;
    }
    link_->trust("TLS, fingerprint " + fingerprint + " now trusted", events);
  };
  if (settings_.options.acceptNew) {
    const std::string told = "trusting " + key + " for the first time, fingerprint " + fingerprint +
                             " (remembered in " + known.path() + ")";
    if (editor_) showLine("*** " + told);  // standard error would cut through the input line
    else complain(told);
    rememberAndGoOn();
    return;
  }
  if (!settings_.interactive) {
    link_->distrust("the server at " + key + " is not known yet (fingerprint " + fingerprint +
                        "); connect once from a terminal to check it, or pass --accept-new",
                    events);
    return;
  }
  if (acceptedFingerprint_) {
    // The server proved the identity the person accepted once more: remembered now.
    if (*acceptedFingerprint_ == fingerprint) {
      rememberAndGoOn();
      return;
    }
    link_->distrust("the server at " + key + " presented " + fingerprint + ", not the fingerprint you accepted (" +
                        *acceptedFingerprint_ + "); nothing was remembered",
                    events);
    return;
  }
  // The person may take their time: the connection is let go meanwhile (the server would
  // close it), and a fresh one is made after the answer.
  link_.reset();
  askTrust(fingerprint);
}

void Chat::askTrust(const std::string& fingerprint) {
  askedFingerprint_ = fingerprint;
  showLine("The server at " + settings_.options.server.text() + " is not known yet.");
  showLine("Its fingerprint is " + fingerprint);
  showLine("Compare it with the one the server prints when it starts.");
  if (editor_) editor_->setPrompt("Trust this server and connect (yes/no)? ");
}

void Chat::answerTrust(const std::string& answer) {
  const std::string key = settings_.options.server.text();
  if (answer == "yes") {
    acceptedFingerprint_ = askedFingerprint_;
    askedFingerprint_.reset();
    connect(Clock::now());
  } else if (answer == "no") {
    fail("the server at " + key + " (" + *askedFingerprint_ + ") was not trusted; nothing was remembered in " +
         settings_.knownServersPath);
  } else {
    showLine("Please type yes or no.");
  }
}

void Chat::showLine(std::string_view text) {
  if (editor_) {
    editor_->printAbove(text);
  } else {
    writeAll(STDOUT_FILENO, std::string(text) + "\n");
  }
}

void Chat::showMessage(const std::string& message) {
  const std::string safe = neutralise(message);
  if (!editor_) {
    showLine(safe);
    return;
  }
  if (const std::size_t separator = safe.find(": "); separator != std::string::npos && separator > 0) {
    std::string alias = safe.substr(0, separator);
    std::erase(aliasesSeen_, alias);
    aliasesSeen_.push_back(std::move(alias));
    if (aliasesSeen_.size() > aliasesKept) aliasesSeen_.pop_front();
  }
  const std::string time = settings_.options.noTimestamps ? std::string() : timestampNow();
  if (mentions(message, settings_.options.alias)) {
    // Highlighted as a whole (reverse video, which needs no colour), and the bell once.
    if (!settings_.options.noBell) editor_->bell();
    showLine(time + "\x1b[7m" + safe + "\x1b[0m");
    return;
  }
  showLine(time + decorate(safe, settings_.colour));
}

void Chat::status(std::string_view state) {
  if (!editor_ || askedFingerprint_) return;
  editor_->setPrompt(state.empty() ? std::string("> ") : "[" + std::string(state) + "] > ");
}

void Chat::scheduleReconnect(Clock::time_point now) {
  // Capped exponential backoff with jitter, so that the clients of a restarted server
  // don't all come back in the same instant.
  std::uniform_real_distribution<double> spread(0.5, 1.0);
  const auto wait = std::chrono::duration_cast<Clock::duration>(retryDelay_ * spread(jitter_));
  retryAt_ = now + wait;
  retryDelay_ = std::min<Clock::duration>(retryDelay_ * 2, lastRetry);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(wait).count());
  // Only the last words of the failure, and only when they are short, to keep the status
  // on one row; the whole failure was shown above.
  const std::size_t colon = lastFailure_.rfind(": ");
  std::string why = colon == std::string::npos ? lastFailure_ : lastFailure_.substr(colon + 2);
  if (why.size() > 32) why.clear();
  status((everOpened_ ? "disconnected" : "not connected") + (why.empty() ? std::string() : " (" + why + ")") +
         ", retrying in " + seconds + " s");
}

void Chat::linkClosed(const LinkEvent& event) {
  if (event.normal || (inputEnded_ && settings_.interactive)) {
    exitStatus_ = (linesRefused_ ? 1 : 0);
  } else if (event.permanent || !mayRetry()) {
    fail(event.text);
  } else {
    // A lost connection, and the first of a row of failed attempts, are told in full;
    // later attempts show in the status.
    if (linkWasOpen_ || !failureShown_) showLine("*** " + neutralise(event.text));
    failureShown_ = true;
    lastFailure_ = event.text;
    linkWasOpen_ = false;
    scheduleReconnect(Clock::now());
  }
}

void Chat::handle(std::vector<LinkEvent>& events) {
  for (std::size_t i = 0; i < events.size() && !exitStatus_; ++i) {
    LinkEvent& event = events[i];
    switch (event.kind) {
      case LinkEvent::Kind::trustNeeded:
        trustNeeded(event.text, events);
        if (!link_) {
          events.clear();  // that link is gone
          return;
        }
        break;
      case LinkEvent::Kind::opened: {
        const bool again = everOpened_;
        everOpened_ = true;
        linkWasOpen_ = true;
        lastFailure_.clear();
        failureShown_ = false;
        retryDelay_ = firstRetry;
        pacer_ = Pacer(Clock::now());
        status("");
        if (!settings_.interactive) break;
        if (again) {
          showLine("*** reconnected to " + settings_.options.server.text());
        } else {
          showLine("*** connected to " + settings_.options.server.text() + " (" + link_->serverText() + ") as " +
                   (settings_.options.alias.empty() ? std::string("(no alias)") : neutralise(settings_.options.alias)) +
                   " in " +
                   (settings_.options.room.empty() ? std::string("the default room")
                                                   : "room " + neutralise(settings_.options.room)) +
                   "; /quit to leave, /help for more");
        }
        break;
      }
      case LinkEvent::Kind::message:
        showMessage(event.text);
        break;
      case LinkEvent::Kind::closed:
        linkClosed(event);
        break;
    }
  }
  events.clear();
}

void Chat::lineEntered(std::optional<std::string> line) {
  if (inputEnded_ || exitStatus_) return;  // typed after leaving
  if (askedFingerprint_) {
    if (!line) {
      answerTrust("no");
      return;
    }
    answerTrust(*line);
    return;
  }
  if (!line || *line == "/quit") {
    inputEnded_ = true;
    return;
  }
  if (*line == "/help") {
    for (std::string_view text : helpLines) showLine(text);
    return;
  }
  if (onlySpaces(*line)) return;  // nothing to say
  if (line->size() > maxMessageBytes) {
    showLine("*** not sent: the line is " + std::to_string(line->size()) + " bytes long, the limit is " +
             std::to_string(maxMessageBytes));
    return;
  }
  if (!link_ || !link_->isOpen()) showLine("*** not connected; the line will be sent after reconnecting");
  pendingBytes_ += line->size();
  pending_.push_back(std::move(*line));
}

std::vector<std::string> Chat::completions(std::string_view word) const {
  std::vector<std::string> found;
  if (word.empty()) return found;
  for (auto it = aliasesSeen_.rbegin(); it != aliasesSeen_.rend(); ++it) {
    if (it->size() >= word.size() && it->compare(0, word.size(), word) == 0 && *it != settings_.options.alias)
      found.push_back(*it);
  }
  return found;
}

void Chat::readPipe() {
  char buffer[64 * 1024];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    inputEnded_ = true;
    if (!partial_.empty() && !partialTooLong_) {
      pendingBytes_ += partial_.size();
      pending_.push_back(std::move(partial_));
    }
    partial_.clear();
    return;
  }
  std::string_view data(buffer, static_cast<std::size_t>(n));
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    const std::string_view piece = data.substr(0, end);
    if (!partialTooLong_) {
      if (partial_.size() + piece.size() > maxMessageBytes + 1) {  // + 1: a CR before the LF
        partialTooLong_ = true;
        partial_.clear();
      } else {
        partial_ += piece;
      }
    }
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    if (partialTooLong_ || partial_.size() > maxMessageBytes) {
      complain("a line longer than " + std::to_string(maxMessageBytes) + " bytes was not sent");
      linesRefused_ = true;
    } else if (!partial_.empty()) {  // an empty line is no message
      pendingBytes_ += partial_.size();
      pending_.push_back(std::move(partial_));
    }
    partial_.clear();
    partialTooLong_ = false;
  }
}

void Chat::pumpSends(Clock::time_point now) {
  if (!link_ || !link_->isOpen()) return;
  while (!pending_.empty() && link_->unsentBytes() < sendAhead) {
    const std::string& next = pending_.front();
    if (pacer_.delay(next.size(), now) > Clock::duration::zero()) break;
    // The server charges what it relays: "alias: " as well as the message.
    pacer_.take(next.size() + settings_.options.alias.size() + 2, now);
    link_->send(next);
    pendingBytes_ -= next.size();
    pending_.pop_front();
  }
  if (inputEnded_ && pending_.empty() && link_->unsentBytes() == 0 && !closeStarted_) {
    closeStarted_ = true;
    closeDeadline_ = now + closingGrace;
    std::vector<LinkEvent> events;
    link_->close(events);
    handle(events);
  }
}

int Chat::run() {
  // Signals arrive as readable data, in order with everything else.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (settings_.interactive) sigaddset(&signals, SIGWINCH);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  if (settings_.interactive) {
    editor_ = std::make_unique<LineEditor>(
        "> ", [this](std::optional<std::string> line) { lineEntered(std::move(line)); },
        [this](std::string_view word) { return completions(word); });
  }
  connect(Clock::now());
  std::vector<LinkEvent> events;
  while (!exitStatus_) {
    const Clock::time_point now = Clock::now();
    pumpSends(now);
    if (exitStatus_) break;
    std::optional<Clock::time_point> wake = retryAt_;
    auto earliest = [&wake](Clock::time_point at) { wake = wake ? std::min(*wake, at) : at; };
    if (closeDeadline_) earliest(*closeDeadline_);
    if (link_) {
      if (std::optional<Clock::time_point> due = link_->deadline()) earliest(*due);
      if (link_->readPending()) earliest(now);
    }
    if (link_ && link_->isOpen() && !pending_.empty() && link_->unsentBytes() < sendAhead)
      earliest(now + pacer_.delay(pending_.front().size(), now));

    std::vector<pollfd> fds;
    pollfd linkRequest = link_ ? link_->pollRequest() : pollfd{-1, 0, 0};
    fds.push_back(linkRequest);
    // In a terminal, keys are read whatever else goes on; a pipe is read ahead only so far.
    const bool readInput = !inputEnded_ && (settings_.interactive || pendingBytes_ < readAhead);
    fds.push_back({readInput ? STDIN_FILENO : -1, POLLIN, 0});
    fds.push_back({signalFd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), pollTimeout(wake, now)) < 0 && errno != EINTR) {
      fail("poll failed");
      break;
    }
    if (fds[2].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGWINCH) {
          if (editor_) editor_->resized();
        } else {
          inputEnded_ = true;  // leave as after Ctrl-D
          pending_.clear();
          pendingBytes_ = 0;
          if (!link_ || !link_->isOpen()) exitStatus_ = 0;
        }
      }
    }
    if (exitStatus_) break;
    if (fds[1].revents != 0) {
      if (editor_) editor_->readable();
      else readPipe();
    }
    if (exitStatus_) break;
    // The link moves on when it is ready, and also when its deadline passed or it has
    // more to read than poll() can see.
    if (link_ && !link_->isClosed()) {
      link_->advance(events);
      handle(events);
    }
    if (exitStatus_) break;
    const Clock::time_point later = Clock::now();
    if (retryAt_ && *retryAt_ <= later && !inputEnded_) connect(later);
    if (inputEnded_ && (!link_ || link_->isClosed() || !link_->isOpen()) && !closeStarted_ && settings_.interactive)
      exitStatus_ = 0;  // nothing to close
    if (closeDeadline_ && *closeDeadline_ <= later && !exitStatus_) {
      link_->abandon(events, "the server did not answer the close");
      exitStatus_ = linesRefused_ ? 1 : 0;
      events.clear();
    }
  }
  editor_.reset();
  if (!failure_.empty()) complain(failure_);
  if (signalFd >= 0) ::close(signalFd);
  return *exitStatus_;
}

}  // namespace

int runChat(const ChatSettings& settings) {
  Chat chat(settings);
  return chat.run();
}

}  // namespace quorvel::client
