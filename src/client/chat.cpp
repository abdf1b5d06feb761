#include "client/chat.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "client/line_editor.h"
#include "client/link.h"
#include "client/pacer.h"
#include "client/screen_text.h"

namespace quorvel::client {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto closingGrace = 5s;
// From the start of a connection to the room: a server that answers nothing meanwhile,
// e.g. a plain server waiting for the end of what it takes for an HTTP request, is given up.
constexpr auto joinLimit = 10s;
constexpr auto firstRetry = 500ms;
constexpr auto lastRetry = 30s;
// Input is read ahead of sending only this far; the rest waits in the pipe.
constexpr std::size_t readAhead = 4 * maxMessageBytes;
// Frames handed to the transport ahead of the network.
constexpr std::size_t sendAhead = 256 * 1024;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // nothing better to do with a broken output
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void complain(std::string_view text) { writeAll(STDERR_FILENO, "quorvel: " + std::string(text) + "\n"); }

int pollTimeout(std::optional<Clock::time_point> wake, Clock::time_point now) {
  if (!wake) return -1;
  if (*wake <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count());
}

class Chat {
 public:
  explicit Chat(const ChatSettings& settings) : settings_(settings), pacer_(Clock::now()) {}
  int run();

 private:
  Link::Settings linkSettings() const;
  // The first connection, before the line editor takes the terminal: its trust question
  // is asked on the plain terminal. Fails with the reason.
  std::optional<std::string> connectFirst();
  bool askTrust(const std::string& fingerprint);
  void handle(std::vector<LinkEvent>& events);
  void lineEntered(std::optional<std::string> line);
  void readPipe();
  void pumpSends(Clock::time_point now);
  void showLine(std::string_view text);
  void status(std::string_view state);
  void scheduleReconnect(Clock::time_point now);
  void reconnect(Clock::time_point now);

  ChatSettings settings_;
  std::unique_ptr<Link> link_;
  Clock::time_point joinDeadline_;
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
  bool linkWasOpen_ = true;   // the current link reached the room (the first one did)
  std::string lastFailure_;  // why the last attempt to reconnect failed
  Clock::duration retryDelay_ = firstRetry;
  std::optional<int> exitStatus_;
  bool linesRefused_ = false;  // pipe mode: a line was too long to send
  std::mt19937 jitter_{std::random_device{}()};
};

Link::Settings Chat::linkSettings() const {
  Link::Settings link;
  link.join.server = settings_.options.server;
  link.join.room = settings_.options.room;
  link.join.alias = settings_.options.alias;
  link.join.pipe = !settings_.interactive;
  link.tls = !settings_.options.noTLS;
  link.knownServersPath = settings_.knownServersPath;
  return link;
}

bool Chat::askTrust(const std::string& fingerprint) {
  const std::string key = settings_.options.server.text();
  if (settings_.options.acceptNew) {
    complain("trusting " + key + " for the first time, fingerprint " + fingerprint + " (remembered in " +
             settings_.knownServersPath + ")");
    return true;
  }
  if (!settings_.interactive) return false;
  writeAll(STDOUT_FILENO, "The server at " + key + " is not known yet.\n" + "Its fingerprint is " + fingerprint +
                              "\n" + "Compare it with the one the server prints when it starts.\n");
  for (;;) {
    writeAll(STDOUT_FILENO, "Trust this server and connect (yes/no)? ");
    std::string answer;
    char c = 0;
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n <= 0) return false;
      if (c == '\n') break;
      answer += c;
    }
    if (answer == "yes") return true;
    if (answer == "no") return false;
    writeAll(STDOUT_FILENO, "Please type yes or no.\n");
  }
}

std::optional<std::string> Chat::connectFirst() {
  Result<std::unique_ptr<Link>> started = Link::start(linkSettings());
  if (!started) return started.error().message();
  link_ = std::move(*started);
  joinDeadline_ = Clock::now() + joinLimit;
  std::vector<LinkEvent> events;
  for (;;) {
    pollfd request = link_->pollRequest();
    const Clock::time_point now = Clock::now();
    if (now >= joinDeadline_) return link_->stalledText();
    if (request.fd >= 0 && ::poll(&request, 1, pollTimeout(joinDeadline_, now)) < 0 && errno != EINTR)
      return "poll failed";
    link_->advance(events);
    for (std::size_t i = 0; i < events.size(); ++i) {
      LinkEvent& event = events[i];
      switch (event.kind) {
        case LinkEvent::Kind::trustNeeded: {
          const bool trusted = askTrust(event.text);
          if (!trusted && !settings_.interactive) {
            return "the server at " + settings_.options.server.text() + " is not known yet (fingerprint " +
                   event.text + "); connect once from a terminal to check it, or pass --accept-new";
          }
          link_->settleTrust(trusted, events);
          break;
        }
        case LinkEvent::Kind::opened:
          events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          handle(events);  // messages that came with the reply
          return std::nullopt;
        case LinkEvent::Kind::closed:
          return event.text;
        case LinkEvent::Kind::message:
          break;
      }
    }
    events.clear();
  }
}

void Chat::showLine(std::string_view text) {
  if (editor_) {
    editor_->printAbove(text);
  } else {
    writeAll(STDOUT_FILENO, std::string(text) + "\n");
  }
}

void Chat::status(std::string_view state) {
  if (!editor_) return;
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
  // Only the last words of the failure, to keep the status on one row.
  const std::size_t colon = lastFailure_.rfind(": ");
  const std::string why = colon == std::string::npos ? lastFailure_ : lastFailure_.substr(colon + 2);
  status("disconnected" + (why.empty() ? std::string() : " (" + why + ")") + ", retrying in " + seconds + " s");
}

void Chat::reconnect(Clock::time_point now) {
  retryAt_.reset();
  status("reconnecting to " + settings_.options.server.text() + "...");
  Result<std::unique_ptr<Link>> started = Link::start(linkSettings());
  linkWasOpen_ = false;
  if (!started) {
    lastFailure_ = started.error().message();
    scheduleReconnect(now);
    return;
  }
  link_ = std::move(*started);
  joinDeadline_ = now + joinLimit;
}

void Chat::handle(std::vector<LinkEvent>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    LinkEvent& event = events[i];
    switch (event.kind) {
      case LinkEvent::Kind::trustNeeded:
        // Only a reconnection gets here: the identity changed from verified to unknown.
        link_->settleTrust(settings_.options.acceptNew, events);
        break;
      case LinkEvent::Kind::opened:
        linkWasOpen_ = true;
        lastFailure_.clear();
        retryDelay_ = firstRetry;
        pacer_ = Pacer(Clock::now());
        status("");
        showLine("*** reconnected to " + settings_.options.server.text());
        break;
      case LinkEvent::Kind::message: {
        const std::string safe = neutralise(event.text);
        if (editor_ && mentions(event.text, settings_.options.alias)) editor_->bell();
        showLine(decorate(safe, settings_.colour));
        break;
      }
      case LinkEvent::Kind::closed:
        if (event.normal || (inputEnded_ && settings_.interactive)) {
          exitStatus_ = (linesRefused_ ? 1 : 0);
        } else if (event.permanent || !settings_.interactive) {
          editor_.reset();
          complain(event.text);
          exitStatus_ = 1;
        } else {
          // A lost connection is told once; failed attempts to get it back show in the status.
          if (linkWasOpen_) showLine("*** " + event.text);
          else lastFailure_ = event.text;
          scheduleReconnect(Clock::now());
        }
        break;
    }
  }
  events.clear();
}

void Chat::lineEntered(std::optional<std::string> line) {
  if (!line || *line == "/quit") {
    inputEnded_ = true;
    return;
  }
  if (line->size() > maxMessageBytes) {
    showLine("*** not sent: the line is " + std::to_string(line->size()) + " bytes long, the limit is " +
             std::to_string(maxMessageBytes));
    return;
  }
  if (!link_ || !link_->isOpen()) showLine("*** not connected; the line will be sent after reconnecting");
  pendingBytes_ += line->size();
  pending_.push_back(std::move(*line));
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
    } else {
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
  if (std::optional<std::string> failure = connectFirst()) {
    complain(*failure);
    return 1;
  }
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
    editor_ = std::make_unique<LineEditor>("> ", [this](std::optional<std::string> line) { lineEntered(std::move(line)); });
    showLine("*** connected to " + settings_.options.server.text() + " (" + link_->serverText() + ") as " +
             (settings_.options.alias.empty() ? std::string("(no alias)") : settings_.options.alias) + " in " +
             (settings_.options.room.empty() ? std::string("the default room") : "room " + settings_.options.room) +
             "; /quit to leave");
  }
  std::vector<LinkEvent> events;
  while (!exitStatus_) {
    const Clock::time_point now = Clock::now();
    pumpSends(now);
    if (exitStatus_) break;
    std::optional<Clock::time_point> wake = retryAt_;
    auto earliest = [&wake](Clock::time_point at) { wake = wake ? std::min(*wake, at) : at; };
    if (closeDeadline_) earliest(*closeDeadline_);
    if (link_ && !link_->isOpen() && !link_->isClosed()) earliest(joinDeadline_);
    if (link_ && link_->isOpen() && !pending_.empty() && link_->unsentBytes() < sendAhead)
      earliest(now + pacer_.delay(pending_.front().size(), now));

    std::vector<pollfd> fds;
    pollfd linkRequest = link_ ? link_->pollRequest() : pollfd{-1, 0, 0};
    fds.push_back(linkRequest);
    const bool readInput = !inputEnded_ && (settings_.interactive || pendingBytes_ < readAhead);
    fds.push_back({readInput ? STDIN_FILENO : -1, POLLIN, 0});
    fds.push_back({signalFd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), pollTimeout(wake, now)) < 0 && errno != EINTR) {
      complain("poll failed");
      return 1;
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
    if (fds[1].revents != 0) {
      if (editor_) editor_->readable();
      else readPipe();
    }
    if (link_ && fds[0].revents != 0) {
      link_->advance(events);
      handle(events);
    }
    const Clock::time_point later = Clock::now();
    if (link_ && !link_->isOpen() && !link_->isClosed() && !closeStarted_ && later >= joinDeadline_) {
      link_->abandon(events, link_->stalledText());
      handle(events);
    }
    if (retryAt_ && *retryAt_ <= later && !inputEnded_) reconnect(later);
    if (inputEnded_ && (!link_ || link_->isClosed() || !link_->isOpen()) && !closeStarted_ && settings_.interactive)
      exitStatus_ = 0;  // nothing to close
    if (closeDeadline_ && *closeDeadline_ <= later && !exitStatus_) {
      link_->abandon(events, "the server did not answer the close");
      exitStatus_ = linesRefused_ ? 1 : 0;
      events.clear();
    }
  }
  editor_.reset();
  if (signalFd >= 0) ::close(signalFd);
  return *exitStatus_;
}

}  // namespace

int runChat(const ChatSettings& settings) {
  Chat chat(settings);
  return chat.run();
}

}  // namespace quorvel::client
