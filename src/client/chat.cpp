/*
 * Runs a chat session as a state machine driven from outside: pollRequest() and wakeAt() tell what
 * to wait for, and step() then advances the link, reconnects when a retry is due, sends queued
 * lines and decides when to end. Typed or piped lines gather in pending_, which pumpSends()
 * empties into the link at the pacer's rate while phase_ is inRoom. Events from the link pass
 * through handle(), which shows them or changes the phase. start() makes the first connection and
 * has to come before the stepping.
 */
#include "client/chat.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "client/known_servers.h"
#include "client/screen_text.h"
#include "client/trust.h"
#include "common/limits.h"

namespace quorvel::client {
namespace {

using Clock = Chat::Clock;
using namespace std::chrono_literals;

constexpr auto closingGrace = 5s;
// The retry delay starts here, doubles with each scheduled retry up to lastRetry, and returns here
// once a link opens.
constexpr Clock::duration firstRetry = 500ms;
constexpr Clock::duration lastRetry = 30s;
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

// "14:05 " in local time.
std::string timestampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return {};
  char text[16];
  std::strftime(text, sizeof text, "%H:%M ", &local);
  return text;
}

bool onlySpaces(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

Chat::Chat(ChatSettings settings, ChatView& view)
    : settings_(std::move(settings)),
      view_(view),
      pacer_(Clock::now()),
      retryDelay_(firstRetry),
      jitter_(std::random_device{}()) {}

Chat::~Chat() = default;

Link::Settings Chat::linkSettings() const {
  Link::Settings link;
  link.join.server = settings_.options.server;
  link.join.room = settings_.options.room;
  link.join.alias = settings_.options.alias;
  link.join.pipe = !settings_.interactive;
  link.tls = !settings_.options.noTLS;
  return link;
}

void Chat::start(Clock::time_point now) { connect(now); }

// phase_ changes before status(), which does nothing while the trust question is up. A link that
// can't be started takes the same path as one that closes later, so linkClosed() chooses between a
// retry and the end.
void Chat::connect(Clock::time_point now) {
  retryAt_.reset();
  phase_ = Phase::connecting;
  const std::string server = settings_.options.server.text();
  status((everOpened_ || !lastFailure_.empty() ? "reconnecting to " : "connecting to ") + server + "...");
  Result<std::unique_ptr<Link>> started = Link::start(linkSettings());
  if (!started) {
    link_.reset();
    linkClosed(LinkEvent{LinkEvent::Kind::closed, started.error().message()});
    return;
  }
  link_ = std::move(*started);
  (void)now;
}

// The first status stays, so a later end() can't turn a failure into a success.
void Chat::end(int status) {
  phase_ = Phase::ended;
  if (!exitStatus_) exitStatus_ = status;
}

void Chat::fail(std::string_view text) {
  if (!exitStatus_) failure_ = std::string(text);
  end(1);
}

// A known fingerprint goes on; a changed one or a failed lookup is refused whatever the options
// say. An unknown one is settled by --accept-new, then by the mode, then by an earlier yes.
// Afterwards either the link has its verdict or link_ is empty, which handle() checks.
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
  // Stored before the link is trusted: if the fingerprint can't be written, the connection is
  // refused.
  auto rememberAndGoOn = [&] {
    if (Result<void> stored = known.remember(key, fingerprint); !stored) {
      link_->distrust("cannot remember the server: " + stored.error().message(), events);
      return;
    }
    link_->trust("TLS, fingerprint " + fingerprint + " now trusted", events);
  };
  if (settings_.options.acceptNew) {
    view_.warn("trusting " + key + " for the first time, fingerprint " + fingerprint + " (remembered in " +
               known.path() + ")");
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
  phase_ = Phase::askingTrust;
  askedFingerprint_ = fingerprint;
  view_.showLine("The server at " + settings_.options.server.text() + " is not known yet.");
  view_.showLine("Its fingerprint is " + fingerprint);
  view_.showLine("Compare it with the one the server prints when it starts.");
  view_.setPrompt("Trust this server and connect (yes/no)? ");
}

// Only the exact words count, and end of input arrives here as "no". A yes opens a new connection,
// whose fingerprint trustNeeded() compares with acceptedFingerprint_ before storing it.
void Chat::answerTrust(const std::string& answer) {
  if (answer == "yes") {
    acceptedFingerprint_ = askedFingerprint_;
    connect(Clock::now());
  } else if (answer == "no") {
    fail("the server at " + settings_.options.server.text() + " (" + askedFingerprint_ +
         ") was not trusted; nothing was remembered in " + settings_.knownServersPath);
  } else {
    view_.showLine("Please type yes or no.");
  }
}

void Chat::showMessage(const std::string& message) {
  const std::string safe = neutralise(message);
  if (!settings_.interactive) {
    view_.showLine(safe);
    return;
  }
  // The text before the first ": " counts as the alias: "bob: see: this" gives "bob", ": x" gives
  // none. Erasing before appending keeps each alias once, with the latest speaker at the back and
  // the one to forget at the front.
  if (const std::size_t separator = safe.find(": "); separator != std::string::npos && separator > 0) {
    std::string alias = safe.substr(0, separator);
    std::erase(aliasesSeen_, alias);
    aliasesSeen_.push_back(std::move(alias));
    if (aliasesSeen_.size() > aliasesKept) aliasesSeen_.pop_front();
  }
  const std::string time = settings_.options.noTimestamps ? std::string() : timestampNow();
  if (mentions(message, settings_.options.alias)) {
    // Highlighted as a whole (reverse video, which needs no colour), and the bell once.
    if (!settings_.options.noBell) view_.bell();
    view_.showLine(time + "\x1b[7m" + safe + "\x1b[0m");
    return;
  }
  view_.showLine(time + decorate(safe, settings_.colour));
}

// The trust question uses the same prompt, so a status must not overwrite it. An empty state gives
// "> ", while "connecting" would give "[connecting] > ".
void Chat::status(std::string_view state) {
  if (phase_ == Phase::askingTrust || phase_ == Phase::ended) return;
  view_.setPrompt(state.empty() ? std::string("> ") : "[" + std::string(state) + "] > ");
}

void Chat::scheduleRetry(Clock::time_point now) {
  phase_ = Phase::waitingToRetry;
  // Capped exponential backoff with jitter, so that the clients of a restarted server
  // don't all come back in the same instant.
  std::uniform_real_distribution<double> spread(0.5, 1.0);
  // With retryDelay_ at 500 ms the wait falls between 250 and 500 ms. The doubling below works on
  // the delay without jitter, so the next wait falls between 0.5 and 1 s.
  const auto wait = std::chrono::duration_cast<Clock::duration>(retryDelay_ * spread(jitter_));
  retryAt_ = now + wait;
  retryDelay_ = std::min<Clock::duration>(retryDelay_ * 2, lastRetry);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(wait).count());
  // Only the last words of the failure, and only when they are short, to keep the status
  // on one row; the whole failure was shown above.
  const std::size_t colon = lastFailure_.rfind(": ");
  // "connect: timed out" becomes "timed out"; a text without ": " is used whole.
  std::string why = colon == std::string::npos ? lastFailure_ : lastFailure_.substr(colon + 2);
  if (why.size() > 32) why.clear();
  status((everOpened_ ? "disconnected" : "not connected") + (why.empty() ? std::string() : " (" + why + ")") +
         ", retrying in " + seconds + " s");
}

// phase_ is read first because each branch changes it. A normal close, or any close after leaving
// was asked for in a terminal, ends with 0, or 1 if lines were refused. A permanent failure, or
// one that may not be retried, ends with 1; the rest wait for a retry.
void Chat::linkClosed(const LinkEvent& event) {
  const bool wasInRoom = phase_ == Phase::inRoom;
  if (event.normal || (inputEnded_ && settings_.interactive)) {
    end(linesRefused_ ? 1 : 0);
  } else if (event.permanent || !mayRetry()) {
    fail(event.text);
  } else {
    // A lost connection, and the first of a row of failed attempts, are told in full;
    // later attempts show in the status.
    if (wasInRoom || !failureShown_) view_.showLine("*** " + neutralise(event.text));
    failureShown_ = true;
    lastFailure_ = event.text;
    scheduleRetry(Clock::now());
  }
}

// Walks by index and rereads the size, because trustNeeded() passes this same vector to the link,
// which may append to it during the loop. Events left over once the session has ended are
// discarded.
void Chat::handle(std::vector<LinkEvent>& events) {
  for (std::size_t i = 0; i < events.size() && phase_ != Phase::ended; ++i) {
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
        // Read before everOpened_ is set, to tell a reconnect from the first opening.
        const bool again = everOpened_;
        phase_ = Phase::inRoom;
        everOpened_ = true;
        lastFailure_.clear();
        failureShown_ = false;
        retryDelay_ = firstRetry;
        pacer_ = Pacer(Clock::now());
        status("");
        if (!settings_.interactive) break;
        if (again) {
          view_.showLine("*** reconnected to " + settings_.options.server.text());
        } else {
          const Options& o = settings_.options;
          view_.showLine("*** connected to " + o.server.text() + " (" + link_->serverText() + ") as " +
                         (o.alias.empty() ? std::string("(no alias)") : neutralise(o.alias)) + " in " +
                         (o.room.empty() ? std::string("the default room") : "room " + neutralise(o.room)) +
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

// The trust question takes the line before commands are looked at, so "/quit" there only brings
// the request for yes or no. Commands must match exactly: "/help me" goes out as a message.
// Leaving just sets inputEnded_; in the room, pumpSends() still sends what is queued before it
// closes.
void Chat::lineEntered(std::optional<std::string> line) {
  if (inputEnded_ || phase_ == Phase::ended) return;  // typed after leaving
  if (phase_ == Phase::askingTrust) {
    answerTrust(line ? *line : std::string("no"));
    return;
  }
  if (!line || *line == "/quit") {
    inputEnded_ = true;
    return;
  }
  if (*line == "/help") {
    for (std::string_view text : helpLines) view_.showLine(text);
    return;
  }
  if (onlySpaces(*line)) return;  // nothing to say
  if (line->size() > maxMessageBytes) {
    view_.showLine("*** not sent: the line is " + std::to_string(line->size()) + " bytes long, the limit is " +
                   std::to_string(maxMessageBytes));
    return;
  }
  if (phase_ != Phase::inRoom) view_.showLine("*** not connected; the line will be sent after reconnecting");
  queue(std::move(*line));
}

// pendingBytes_ has to match the total size of the lines in pending_, since wantsInput() limits a
// pipe by it; the size is read before the line is moved away.
void Chat::queue(std::string line) {
  pendingBytes_ += line.size();
  pending_.push_back(std::move(line));
}

std::vector<std::string> Chat::completions(std::string_view word) const {
  std::vector<std::string> found;
  if (word.empty()) return found;
  for (auto it = aliasesSeen_.rbegin(); it != aliasesSeen_.rend(); ++it) {
    if (it->starts_with(word) && *it != settings_.options.alias) found.push_back(*it);
  }
  return found;
}

void Chat::pipeEnded() {
  inputEnded_ = true;
  if (!partial_.empty() && !partialTooLong_) queue(std::move(partial_));
  partial_.clear();
}

// Data may be cut anywhere, so partial_ carries an unfinished line to the next call: "ab\ncd"
// queues "ab" and keeps "cd". Once a line is too long, its bytes are dropped up to the newline,
// where it is reported once.
void Chat::pipeData(std::string_view data) {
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
    // The allowance for a CR lets maxMessageBytes + 1 bytes gather; if the last one was no CR, the
    // line is caught here.
    if (partialTooLong_ || partial_.size() > maxMessageBytes) {
      view_.warn("a line longer than " + std::to_string(maxMessageBytes) + " bytes was not sent");
      linesRefused_ = true;
    } else if (!partial_.empty()) {  // an empty line is no message
      queue(std::move(partial_));
    }
    partial_.clear();
    partialTooLong_ = false;
  }
}

// Unsent lines are given up. In the room, the empty queue lets pumpSends() close the link once its
// buffer has drained; with no room open or closing, the session ends at once with 0.
void Chat::signalled() {
  inputEnded_ = true;  // leave as after Ctrl-D
  pending_.clear();
  pendingBytes_ = 0;
  if (phase_ != Phase::inRoom && phase_ != Phase::leaving) end(0);
}

// A pipe is read only while less than readAhead is queued, which bounds memory when input comes
// faster than the pacer sends.
bool Chat::wantsInput() const {
  return !inputEnded_ && phase_ != Phase::ended && (settings_.interactive || pendingBytes_ < readAhead);
}

pollfd Chat::pollRequest() const {
  if (!link_ || phase_ == Phase::ended) return pollfd{-1, 0, 0};
  return link_->pollRequest();
}

std::optional<Clock::time_point> Chat::wakeAt(Clock::time_point now) {
  std::optional<Clock::time_point> wake = retryAt_;
  auto earliest = [&wake](Clock::time_point at) { wake = wake ? std::min(*wake, at) : at; };
  if (closeDeadline_) earliest(*closeDeadline_);
  if (link_) {
    if (std::optional<Clock::time_point> due = link_->deadline()) earliest(*due);
    if (link_->readPending()) earliest(now);
    // Wakes when the pacer lets the first line go. With sendAhead or more unsent no timer is set,
    // because pumpSends() would send nothing and the wakeups would be idle.
    if (link_->isOpen() && !pending_.empty() && link_->unsentBytes() < sendAhead)
      earliest(now + pacer_.delay(pending_.front().size(), now));
  }
  if (phase_ == Phase::ended || (inputEnded_ && phase_ != Phase::inRoom && phase_ != Phase::leaving))
    earliest(now);
  return wake;
}

void Chat::pumpSends(Clock::time_point now) {
  if (phase_ != Phase::inRoom) return;
  while (!pending_.empty() && link_->unsentBytes() < sendAhead) {
    const std::string& next = pending_.front();
    if (pacer_.delay(next.size(), now) > Clock::duration::zero()) break;
    // The server charges what it relays: "alias: " as well as the message.
    pacer_.take(next.size() + settings_.options.alias.size() + 2, now);
    link_->send(next);
    // next refers to the front of the queue, so its size is subtracted before the pop.
    pendingBytes_ -= next.size();
    pending_.pop_front();
  }
  // Closing waits until the lines have left both pending_ and the link's buffer. Phase and
  // deadline are set before close(), whose events may already end the session.
  if (inputEnded_ && pending_.empty() && link_->unsentBytes() == 0) {
    phase_ = Phase::leaving;
    closeDeadline_ = now + closingGrace;
    std::vector<LinkEvent> events;
    link_->close(events);
    handle(events);
  }
}

void Chat::step(Clock::time_point now) {
  if (phase_ == Phase::ended) return;
  // The link moves on when it is ready, and also when its deadline passed or it has more
  // to read than poll() can see.
  if (link_ && !link_->isClosed()) {
    std::vector<LinkEvent> events;
    link_->advance(events);
    handle(events);
  }
  if (phase_ == Phase::ended) return;
  // connect() clears retryAt_, so one due time gives one attempt; none starts after input has
  // ended.
  if (retryAt_ && *retryAt_ <= now && !inputEnded_) connect(now);
  pumpSends(now);
  if (phase_ == Phase::ended) return;
  // Leaving with nothing to close: in a terminal at once; a pipe's lines wait for the room.
  const bool linkUp = phase_ == Phase::inRoom || phase_ == Phase::leaving;
  if (inputEnded_ && !linkUp && (settings_.interactive || phase_ != Phase::connecting)) end(linesRefused_ ? 1 : 0);
  // Without an answer within closingGrace the session ends all the same; the link's last events
  // are ignored because the exit status is settled here.
  if (closeDeadline_ && *closeDeadline_ <= now && phase_ == Phase::leaving) {
    std::vector<LinkEvent> ignored;
    link_->abandon(ignored, "the server did not answer the close");
    end(linesRefused_ ? 1 : 0);
  }
}

}  // namespace quorvel::client
