/*
 * Fills the rooms of one server with three sorts of members and checks through the shared ledger
 * what becomes of their messages. Each member registers there, takes its messages from newMessage
 * with a certainty (relayed, maybe or never) and hands each payload it receives to received.
 * Stable members keep one connection throughout, while churners and faulty members loop through
 * cycle, each time as a new member. RoomLoad drives them in a fixed order: join, start, then stop
 * once context_.stopping is set, waiting until quiet holds, and leave last. Everything advances by
 * event loop callbacks and timers.
 */
#include "soak/room_load.h"

#include "common/limits.h"
#include "soak/peer.h"
#include "support/ws_frames.h"

namespace quorvel::soak {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a server may take to answer a close frame or a broken rule. Far above anything
// seen on a loaded machine: only a server that never answers trips it.
constexpr seconds answerLimit{30};

// Nothing is escaped here, so room names and aliases must consist of characters that can stand in
// a query string as they are.
std::string resourceFor(const std::string& room, Ledger::MemberId member) {
  return "/ws?room=" + room + "&alias=" + Ledger::aliasOf(member);
}

PeerTarget targetFor(Context& context, const ServerSide& server, int receiveBuffer = 0) {
  PeerTarget target;
  target.server = server.address;
  target.source = context.memberSource();
  target.tls = server.tls;
  target.receiveBuffer = receiveBuffer;
  return target;
}

// A chat message's size: mostly a line, sometimes a pasted block, rarely the largest allowed.
std::size_t chatSize(Rng& rng, bool mayBeLargest) {
  // About one message in 150 has the largest size. At 1 MiB that adds roughly 7 KB to the average
  // message, against about 2 KB from the other two sizes together.
  if (mayBeLargest && rng.chance(1.0 / 150)) return limits::maxMessageBytes;
  if (rng.chance(0.1)) return static_cast<std::size_t>(rng.between(4096, 32768));
  return static_cast<std::size_t>(rng.between(16, 300));
}

}  // namespace

// The observer, a stable sender or a stable reader: joins before the load, stays to the end.
class StableMember final : public PeerHandler {
 public:
  // The member is registered once, here, so retries after a failed connect keep the same alias and
  // ledger entry.
  StableMember(Context& context, const ServerSide& server, std::uint32_t room, MemberKind kind, bool sends,
               bool mayBeLargest)
      : context_(context), server_(server), room_(room), sends_(sends), mayBeLargest_(mayBeLargest),
        member_(context.ledger.addMember(room, kind)), peer_(context.loop, *this) {}

  void connect() {
    ++context_.counters.connectionsOpened;
    peer_.start(targetFor(context_, server_), resourceFor(context_.ledger.roomName(room_), member_));
  }
  // opened_ stays true after a loss, so the peer has to be asked as well.
  bool open() const { return opened_ && peer_.open(); }
  bool failed() const { return failed_; }
  bool sends() const { return sends_; }
  std::uint32_t room() const { return room_; }

  // Sent as relayed, so the ledger expects it to arrive; join waits for that through caughtUp.
  void sendBarrier() { peer_.sendText(context_.ledger.newMessage(member_, Certainty::relayed, 40)); }

  void startSending() {
    // The random first delay keeps the senders from running in step.
    if (!sends_) return;
    timer_ = context_.loop.after(context_.rng.millis(0, 1000), [this] { sendOne(); });
  }
  // Ends only the sending. The connection stays open and goes on receiving what churners send
  // while they leave.
  void stop() { context_.loop.cancel(timer_); }
  bool flushed() const { return peer_.unsent() == 0; }

  void leave() {
    if (!peer_.open()) return;
    // Set before the close frame goes out, so that onEnd can tell the echo from a close with code
    // 1000 that nobody asked for.
    leaving_ = true;
    peer_.sendClose(1000);
  }
  // Lost and never opened members count as gone too; otherwise RoomLoad::leave would wait its
  // whole limit for an echo that can't come.
  bool left() const { return left_ || lost_ || !opened_; }
  bool leftCleanly() const { return left_; }
  void abort() { peer_.abort(); }

  void onOpen(Peer&) override { opened_ = true; }
  void onMessage(Peer&, std::string_view payload) override { context_.ledger.received(member_, payload); }
  void onEnd(Peer& peer, EndReason reason) override {
    context_.loop.cancel(timer_);
    if (!opened_) {
      ++context_.counters.connectFailures;
      // Failures one to four each lead to another try a second later; the fifth sets failed_,
      // which makes join give up early. That is about 4 s of pauses in all.
      if (++attempts_ >= 5) {
        failed_ = true;
        return;
      }
      timer_ = context_.loop.after(seconds(1), [this] { connect(); });
      return;
    }
    // Only an answer to our own close frame, with the same code, is a clean end. Any other end
    // after opening is a violation, even while leaving.
    if (leaving_ && reason == EndReason::closeFrame && peer.closeCode() == 1000) {
      left_ = true;
      return;
    }
    lost_ = true;
    context_.ledger.addViolation("the stable member " + Ledger::aliasOf(member_) + " in " +
                                 context_.ledger.roomName(room_) + " (" + server_.name + ") lost its connection: " +
                                 endReasonText(reason) + closeText(peer));
    // What it sent may have died with it; its loss is reported, not every message as well.
    context_.ledger.settleMessagesOf(member_, Certainty::relayed, Certainty::maybe);
  }

 private:
  // Returns text to append to the reason: nothing without a close frame, " 1001" for a frame with
  // that code, " (no code)" for an empty one.
  static std::string closeText(const Peer& peer) {
    if (!peer.sawCloseFrame()) return "";
    return " " + (peer.closeCode() ? std::to_string(*peer.closeCode()) : std::string("(no code)"));
  }

  void sendOne() {
    // Returning without a new timer is what ends the chain of sends.
    if (context_.stopping || !peer_.open()) return;
    peer_.sendText(context_.ledger.newMessage(member_, Certainty::relayed, chatSize(context_.rng, mayBeLargest_)));
    // The wait averages one second, so a sender that may send the largest message does so about
    // once in two and a half minutes.
    timer_ = context_.loop.after(context_.rng.millis(600, 1400), [this] { sendOne(); });
  }

  Context& context_;
  const ServerSide& server_;
  std::uint32_t room_;
  bool sends_;
  bool mayBeLargest_;
  Ledger::MemberId member_;
  Peer peer_;
  // Serves both the connect retry and the sending; the two never overlap, since retries happen
  // only before the first open.
  EventLoop::TimerId timer_ = 0;
  int attempts_ = 0;
  bool opened_ = false;
  bool failed_ = false;
  bool leaving_ = false;
  bool left_ = false;
  bool lost_ = false;
};

// Joins, sends a few messages, leaves with a close frame; then again as a new member.
class Churner final : public PeerHandler {
 public:
  Churner(Context& context, const ServerSide& server, std::uint32_t room)
      : context_(context), server_(server), room_(room), peer_(context.loop, *this) {}

  void cycle() {
    // Reaching done here, or in pause, is what lets RoomLoad::quiet become true.
    if (context_.stopping) {
      phase_ = Phase::done;
      return;
    }
    phase_ = Phase::joining;
    // A new member for each connection keeps the messages of one cycle apart from the next, so
    // they can be settled on their own.
    member_ = context_.ledger.addMember(room_, MemberKind::transient);
    ++context_.counters.connectionsOpened;
    peer_.start(targetFor(context_, server_), resourceFor(context_.ledger.roomName(room_), member_));
  }

  void stop() {
    switch (phase_) {
      case Phase::joining:
        // Not in the room yet as far as we know: nothing sent, nothing to check.
        peer_.abort();
        phase_ = Phase::done;
        return;
      case Phase::talking:
        // leave puts its own timer into timer_, so the pending send must be cancelled first or it
        // would still fire.
        context_.loop.cancel(timer_);
        leave();
        return;
      case Phase::pausing:
        context_.loop.cancel(timer_);
        phase_ = Phase::done;
        return;
      // A leave already under way runs on: the echo or the answer limit leads to pause, which sees
      // stopping and sets done.
      case Phase::leaving:
      case Phase::done:
        return;
    }
  }
  bool busy() const { return phase_ != Phase::done; }

  void onOpen(Peer&) override {
    phase_ = Phase::talking;
    remaining_ = static_cast<int>(context_.rng.between(1, 4));
    timer_ = context_.loop.after(context_.rng.millis(100, 500), [this] { sendNext(); });
  }
  void onMessage(Peer&, std::string_view payload) override { context_.ledger.received(member_, payload); }
  void onEnd(Peer& peer, EndReason reason) override {
    context_.loop.cancel(timer_);
    // A connection that never opened has sent nothing, so there is nothing to settle and no
    // violation. The refused status 429 gets its own count.
    if (phase_ == Phase::joining) {
      ++context_.counters.connectFailures;
      if (peer.refusedStatus() == 429) ++context_.counters.refused429;
      pause(milliseconds(500));
      return;
    }
    if (phase_ == Phase::leaving && reason == EndReason::closeFrame && peer.closeCode() == 1000) {
      // The echo comes after the server read everything before our close frame.
      context_.ledger.settleMessagesOf(member_, Certainty::maybe, Certainty::relayed);
      ++context_.counters.churnCycles;
    } else {
      context_.ledger.addViolation("the churner " + Ledger::aliasOf(member_) + " in " +
                                   context_.ledger.roomName(room_) + " (" + server_.name +
                                   ") lost its connection" + (phase_ == Phase::leaving ? " while leaving: " : ": ") +
                                   endReasonText(reason));
    }
    pause(context_.rng.millis(50, 500));
  }

 private:
  enum class Phase { done, joining, talking, leaving, pausing };

  void sendNext() {
    // With remaining_ at 2, the first two calls send and bring it to 0, and the third leaves, so
    // exactly that many messages go out. When stopping is set, the rest are skipped.
    if (context_.stopping || remaining_-- <= 0) {
      leave();
      return;
    }
    // Only maybe at first, because the connection could end before the server has read it. The
    // echo of the close frame raises it to relayed in onEnd.
    peer_.sendText(context_.ledger.newMessage(member_, Certainty::maybe, chatSize(context_.rng, false)));
    auto wait = remaining_ > 0 ? context_.rng.millis(200, 800) : context_.rng.millis(200, 1500);
    timer_ = context_.loop.after(wait, [this] { sendNext(); });
  }

  void leave() {
    phase_ = Phase::leaving;
    peer_.sendClose(1000);
    // onEnd cancels this timer, so it fires only when neither an echo nor any other end has come.
    timer_ = context_.loop.after(answerLimit, [this] {
      context_.ledger.addViolation("the churner " + Ledger::aliasOf(member_) + " (" + server_.name +
                                   ") got no answer to its close frame within 30 s");
      peer_.abort();
      // Even with no delay the next cycle starts from the loop and not from inside this callback.
      pause(milliseconds(0));
    });
  }

  void pause(milliseconds delay) {
    if (context_.stopping) {
      phase_ = Phase::done;
      return;
    }
    phase_ = Phase::pausing;
    timer_ = context_.loop.after(delay, [this] { cycle(); });
  }

  Context& context_;
  const ServerSide& server_;
  std::uint32_t room_;
  Peer peer_;
  Ledger::MemberId member_ = 0;
  EventLoop::TimerId timer_ = 0;
  int remaining_ = 0;
  Phase phase_ = Phase::done;
};

// Joins and then misbehaves in one of several ways; then again as a new member.
class FaultyMember final : public PeerHandler {
 public:
  FaultyMember(Context& context, const ServerSide& server, std::uint32_t room)
      : context_(context), server_(server), room_(room), peer_(context.loop, *this) {}

  void cycle() {
    if (context_.stopping) {
      busy_ = false;
      return;
    }
    busy_ = true;
    // These flags belong to one connection; left over from the last one, they would make onEnd
    // judge the new one by the old fault.
    opened_ = false;
    faulted_ = false;
    expectedClose_ = 0;
    // Drawing from 0 to 4 leaves out forgedRecord, the last kind, which needs TLS and
    // context_.forgedRecords.
    int kinds = server_.tls != nullptr && context_.forgedRecords ? 6 : 5;
    // Chosen before connecting, because the receive buffer of a stalled reader is part of the
    // connection's target.
    kind_ = static_cast<Kind>(context_.rng.between(0, kinds - 1));
    member_ = context_.ledger.addMember(room_, MemberKind::transient);
    ++context_.counters.connectionsOpened;
    // A stalled reader with a small receive buffer makes the server's writes block soon.
    peer_.start(targetFor(context_, server_, kind_ == Kind::stalled ? 4096 : 0),
                resourceFor(context_.ledger.roomName(room_), member_));
  }

  void stop() {
    // Unlike a churner, this member doesn't take its leave. Its messages are recorded as maybe or
    // never, so none of them has to arrive.
    if (!busy_) return;
    context_.loop.cancel(timer_);
    peer_.abort();
    busy_ = false;
  }
  bool busy() const { return busy_; }

  void onOpen(Peer&) override {
    opened_ = true;
    switch (kind_) {
      case Kind::stalled:
        ++context_.counters.stalledReaders;
        // Not reading is the fault itself, so from here on a drop by the server is counted and not
        // reported.
        faulted_ = true;
        peer_.stopReading();
        // Longer than the server's write deadline, so a busy room gets it dropped.
        timer_ = context_.loop.after(context_.rng.millis(8000, 14000), [this] {
          // A second of reading gives the peer a chance to take in what was waiting and to notice
          // a dropped connection. In that case onEnd cancels the timer and letGo doesn't run.
          peer_.resumeReading();
          timer_ = context_.loop.after(seconds(1), [this] { letGo(true); });
        });
        return;
      case Kind::resetMidMessage:
      case Kind::malformed:
      case Kind::oversized:
      case Kind::abrupt:
      case Kind::forgedRecord:
        talkThen(static_cast<int>(context_.rng.between(0, 2)));
        return;
    }
  }

  void onMessage(Peer&, std::string_view payload) override { context_.ledger.received(member_, payload); }

  void onEnd(Peer& peer, EndReason reason) override {
    context_.loop.cancel(timer_);
    if (!opened_) {
      ++context_.counters.connectFailures;
      if (peer.refusedStatus() == 429) ++context_.counters.refused429;
      restartAfter(milliseconds(500));
      return;
    }
    // The order of these tests matters: an end before the fault is a violation whatever the kind,
    // and only afterwards does the expected close code count.
    if (!faulted_) {
      context_.ledger.addViolation("the member " + Ledger::aliasOf(member_) + " (" + server_.name +
                                   ") lost its connection before misbehaving: " + endReasonText(reason));
    } else if (expectedClose_ != 0) {
      // Both the kind of end and the code must match: after a malformed frame, a bare disconnect
      // is a violation just as close 1009 is.
      if (reason == EndReason::closeFrame && peer.closeCode() == expectedClose_) {
        ++context_.counters.expectedCloses;
      } else {
        std::string got = reason == EndReason::closeFrame
                              ? "close " + (peer.closeCode() ? std::to_string(*peer.closeCode()) : std::string("without code"))
                              : std::string(endReasonText(reason));
        context_.ledger.addViolation("after " + faultName_ + " the member " + Ledger::aliasOf(member_) + " (" +
                                     server_.name + ") expected close " + std::to_string(expectedClose_) +
                                     ", got " + got);
      }
    } else if (kind_ == Kind::stalled) {
      // The other kinds without an expected code, such as a forged record, may end in any way and
      // add nothing here.
      ++context_.counters.stalledDropped;
    }
    restartAfter(context_.rng.millis(100, 800));
  }

 private:
  enum class Kind { stalled, resetMidMessage, malformed, oversized, abrupt, forgedRecord };

  // Sends `count` whole messages (the server may or may not relay them before the fault),
  // then the fault.
  void talkThen(int count) {
    // Each step arms the next: a count of 2 sends two messages and then misbehaves at the third
    // timer, 150 to 1200 ms after the start.
    timer_ = context_.loop.after(context_.rng.millis(50, 400), [this, count] {
      if (count > 0) {
        peer_.sendText(context_.ledger.newMessage(member_, Certainty::maybe, chatSize(context_.rng, false)));
        talkThen(count - 1);
      } else {
        misbehave();
      }
    });
  }

  void misbehave() {
    // Set before anything is sent, so that the end which follows is judged as a result of the
    // fault.
    faulted_ = true;
    switch (kind_) {
      case Kind::resetMidMessage: {
        ++context_.counters.resetsMidMessage;
        std::size_t size = static_cast<std::size_t>(context_.rng.between(64, 8192));
        std::string frame = test::clientFrame(test::kText, context_.ledger.newMessage(member_, Certainty::never, size));
        // At least one byte goes out and at least one is held back: of a 70-byte frame, between 1
        // and 69. The message is therefore never complete, which is why it is recorded as never.
        peer_.sendBytes(std::string_view(frame).substr(0, static_cast<std::size_t>(
                                                              context_.rng.between(1, static_cast<std::int64_t>(frame.size()) - 1))));
        timer_ = context_.loop.after(context_.rng.millis(0, 300), [this] { letGo(true); });
        return;
      }
      case Kind::malformed:
        ++context_.counters.malformedFrames;
        expectedClose_ = 1002;
        peer_.sendBytes(malformedFrame());
        break;
      case Kind::oversized:
        ++context_.counters.oversizedMessages;
        expectedClose_ = 1009;
        peer_.sendBytes(oversizedMessage());
        break;
      case Kind::abrupt:
        ++context_.counters.abruptCloses;
        letGo(false);
        // letGo has already put the next cycle into timer_; going on to the answer limit below
        // would overwrite it.
        return;
      case Kind::forgedRecord: {
        ++context_.counters.forgedRecords;
        // An application-data record whose authentication can't hold.
        std::string record = "\x17\x03\x03";
        // The length is added byte by byte because a zero byte inside the literal would end the
        // string there. It reads 0x0030, so 48 random bytes follow the 5-byte header.
        record.push_back('\0');
        record.push_back('\x30');
        for (int i = 0; i < 0x30; ++i) record.push_back(static_cast<char>(context_.rng.between(0, 255)));
        peer_.sendPastTls(record);
        break;
      }
      case Kind::stalled:
        return;
    }
    // Reached by the kinds that leave the next move to the server. onEnd cancels it as soon as the
    // connection ends.
    timer_ = context_.loop.after(answerLimit, [this] {
      context_.ledger.addViolation("after " + faultName_ + " the member " + Ledger::aliasOf(member_) + " (" +
                                   server_.name + ") heard nothing from the server within 30 s");
      letGo(true);
    });
  }

  // One frame that breaks the protocol; what it would have carried must never be relayed.
  std::string malformedFrame() {
    // Created for each case, even those that send a ping or a close instead; a message that is
    // never sent can't be relayed either.
    std::string never = context_.ledger.newMessage(member_, Certainty::never, 64);
    switch (context_.rng.between(0, 8)) {
      // Of the three reserved bits RSV1 is the highest, hence 4.
      case 0: faultName_ = "a frame with RSV1"; return test::clientFrame(test::kText, never, {.rsv = 4});
      case 1: faultName_ = "opcode 3"; return test::clientFrame(3, never);
      case 2: faultName_ = "an unmasked frame"; return test::clientFrame(test::kText, never, {.masked = false});
      // Control frames may carry at most 125 bytes, so this is the shortest ping that breaks the
      // rule.
      case 3: faultName_ = "a 126-byte ping"; return test::clientFrame(test::kPing, std::string(126, 'p'));
      case 4: faultName_ = "a fragmented ping"; return test::clientFrame(test::kPing, "p", {.fin = false});
      case 5: faultName_ = "a stray continuation"; return test::clientFrame(test::kContinuation, never);
      case 6:
        // The second frame should be a continuation. Its text opcode starts another message while
        // the first, cut after 20 bytes, is still open.
        faultName_ = "a new message inside a fragmented one";
        return test::clientFrame(test::kText, never.substr(0, 20), {.fin = false}) +
               test::clientFrame(test::kText, never.substr(20));
      // 1005 is reserved for reporting that no code was received and must not appear in a frame.
      case 7: faultName_ = "close code 1005"; return test::clientFrame(test::kClose, test::closePayload(1005));
      default:
        faultName_ = "a close reason that isn't UTF-8";
        return test::clientFrame(test::kClose, test::closePayload(1000, "\xff\xfe"));
    }
  }

  // A message one byte or more over the limit: announced in one frame, or reached by a
  // second fragment's header. Only headers and whole first fragments are sent, so the server
  // has read all of it when it answers.
  std::string oversizedMessage() {
    if (context_.rng.chance(0.5)) {
      faultName_ = "a frame announcing 1 MiB + 1";
      // The whole frame is built only to get a header with the right length. A length above 65535
      // takes the 64-bit form: 2 + 8 + 4 = 14 bytes.
      std::string frame = test::clientFrame(test::kText, std::string(limits::maxMessageBytes + 1, 'x'));
      return frame.substr(0, 14);  // header with the 64-bit length and the mask key
    }
    faultName_ = "fragments adding up to more than 1 MiB";
    // 600000 + 500000 = 1100000 bytes, which is 51424 over 1 MiB, while neither part exceeds it
    // alone. A limit of 1100000 or more would need larger parts.
    std::string first = context_.ledger.newMessage(member_, Certainty::never, 600000);
    std::string second = test::clientFrame(test::kContinuation, std::string(500000, 'y'));
    return test::clientFrame(test::kText, first, {.fin = false}) + second.substr(0, 14);  // header and mask key
  }

  void letGo(bool hard) {
    // timer_ may still hold the answer limit; restartAfter is about to reuse it.
    context_.loop.cancel(timer_);
    peer_.stop(hard);
    restartAfter(context_.rng.millis(100, 800));
  }

  void restartAfter(milliseconds delay) {
    // The pause between two connections counts as busy, so quiet can't hold until stopping is set
    // and no new cycle will follow.
    busy_ = !context_.stopping;
    if (!busy_) return;
    timer_ = context_.loop.after(delay, [this] { cycle(); });
  }

  Context& context_;
  const ServerSide& server_;
  std::uint32_t room_;
  Peer peer_;
  Kind kind_ = Kind::stalled;
  Ledger::MemberId member_ = 0;
  EventLoop::TimerId timer_ = 0;
  std::uint16_t expectedClose_ = 0;
  std::string faultName_;
  bool busy_ = false;
  bool opened_ = false;
  bool faulted_ = false;
};

RoomLoad::RoomLoad(Context& context, const ServerSide& server, int rooms, RoomShape shape)
    : context_(context), server_(server) {
  // Members are stored room by room, and join relies on it. With the default shape a room has 1 +
  // 2 + 5 = 8 stable members, and only its first sender may send the largest messages.
  for (int r = 0; r < rooms; ++r) {
    std::uint32_t room = context.ledger.addRoom("soak-" + server.name + "-" + std::to_string(r));
    stable_.push_back(std::make_unique<StableMember>(context, server, room, MemberKind::observer, false, false));
    for (int i = 0; i < shape.stableSenders; ++i) {
      stable_.push_back(std::make_unique<StableMember>(context, server, room, MemberKind::stable, true, i == 0));
    }
    for (int i = 0; i < shape.stableReaders; ++i) {
      stable_.push_back(std::make_unique<StableMember>(context, server, room, MemberKind::stable, false, false));
    }
    for (int i = 0; i < shape.churners; ++i) churners_.push_back(std::make_unique<Churner>(context, server, room));
    for (int i = 0; i < shape.faulty; ++i) faulty_.push_back(std::make_unique<FaultyMember>(context, server, room));
  }
}

RoomLoad::~RoomLoad() = default;

Result<void> RoomLoad::join(Clock::duration limit) {
  // One deadline covers both waits: with a limit of 10 s and 4 s spent connecting, about 5.7 s
  // remain for the first messages after the 300 ms pause.
  auto deadline = Clock::now() + limit;
  for (auto& member : stable_) member->connect();
  auto allOpen = [&] {
    for (auto& member : stable_) {
      if (!member->open()) return false;
    }
    return true;
  };
  auto anyFailed = [&] {
    for (auto& member : stable_) {
      if (member->failed()) return true;
    }
    return false;
  };
  // A member that has given up ends the wait at once, so the result has to be checked again below.
  context_.loop.runUntil([&] { return allOpen() || anyFailed(); }, deadline - Clock::now());
  if (!allOpen()) return Error(server_.name + ": not every stable member could join its room");
  // Members enter their room right after the 101; give that a moment, then one message per
  // room proves that everybody is in.
  context_.loop.runUntil([] { return false; }, milliseconds(300));
  // Stands for no room yet. Since the members of a room lie next to each other, comparing with the
  // last room is enough to pick one sender in each; a room without stable senders gets no barrier.
  std::uint32_t lastRoom = UINT32_MAX;
  for (auto& member : stable_) {
    if (!member->sends() || member->room() == lastRoom) continue;
    member->sendBarrier();
    lastRoom = member->room();
  }
  if (!context_.loop.runUntil([&] { return context_.ledger.caughtUp(); }, deadline - Clock::now())) {
    std::string detail;
    // What the ledger has already found wrong goes into the error, as it may explain the missing
    // messages.
    for (const auto& v : context_.ledger.earlyViolations()) detail += "; " + v;
    return Error(server_.name + ": the first message of each room didn't reach every stable member in time" + detail);
  }
  return {};
}

void RoomLoad::start() {
  for (auto& member : stable_) member->startSending();
  for (auto& churner : churners_) {
    // The starts are spread out so that the slots don't all connect at once. These timers can't be
    // cancelled by stop; cycle checks stopping instead.
    context_.loop.after(context_.rng.millis(0, 2000), [c = churner.get()] { c->cycle(); });
  }
  for (auto& member : faulty_) {
    context_.loop.after(context_.rng.millis(0, 3000), [m = member.get()] { m->cycle(); });
  }
}

void RoomLoad::stop() {
  // Needs context_.stopping to be set already, or churners and faulty members would begin new
  // cycles after this.
  for (auto& member : stable_) member->stop();
  for (auto& churner : churners_) churner->stop();
  for (auto& member : faulty_) member->stop();
}

bool RoomLoad::quiet() const {
  for (auto& churner : churners_) {
    if (churner->busy()) return false;
  }
  for (auto& member : faulty_) {
    if (member->busy()) return false;
  }
  for (auto& member : stable_) {
    // Empty send queues only mean that the bytes have left the peer, not that the other members
    // have received them.
    if (!member->flushed()) return false;
  }
  return true;
}

Result<void> RoomLoad::leave(Clock::duration limit) {
  for (auto& member : stable_) member->leave();
  bool done = context_.loop.runUntil(
      [&] {
        for (auto& member : stable_) {
          // A member lost earlier counts as gone, so it doesn't make this fail; its loss is
          // already in the ledger as a violation.
          if (!member->left()) return false;
        }
        return true;
      },
      limit);
  // Runs whether or not the wait succeeded, so a member still waiting for its echo is cut off too.
  for (auto& member : stable_) member->abort();
  if (!done) return Error(server_.name + ": some stable members got no answer to their close frame");
  return {};
}

}  // namespace quorvel::soak
