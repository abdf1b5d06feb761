#include "relay/session.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstring>

#include "common/counters.h"
#include "common/limits.h"
#include "relay/cluster.h"
#include "relay/relay.h"
#include "ws/frame_codec.h"

namespace quorvel::relay {
namespace {

std::size_t headroomFor(const std::string& alias) { return ws::maxFrameHeader + alias.size() + 2; }

}  // namespace

double Session::secondsNow() const { return relay_.clock.now(); }

Session::Session(std::unique_ptr<net::Stream> stream, Relay& relay, AddressLimiter::Slot slot, std::string roomName,
                 std::string alias)
    : stream_(std::move(stream)),
      writer_(*stream_, net::LoopTurn::of(stream_->socket().get_executor().context()), *this),
      reader_(writer_, *this, limits::maxMessageBytes, headroomFor(alias)),
      closer_(reader_, writer_),
      relay_(relay),
      slot_(std::move(slot)),
      roomName_(std::move(roomName)),
      alias_(std::move(alias)),
      owedPerMessage_(static_cast<std::uint32_t>(alias_.size() + 2 +
                                                 (relay.cluster ? relay.cluster->channelOf(roomName_).size() : 0))),
      messages_(limits::messagesPerSecond, limits::messageBurst, secondsNow()),
      bytes_(limits::bytesPerSecond, limits::byteBurst, secondsNow()),
      outgoing_(*this) {}

void Session::enter() {
  room_ = relay_.rooms.enter(roomName_, shared_from_this(), alias_);
  inRoom_ = true;
  // Entered while the process sends everyone away: after the registry's lock, so either the
  // sender's snapshot holds this session or this check sees the close.
  if (const Relay::NewcomerClose* close = relay_.newcomerClose()) closeWith(close->code, close->reason);
}

void Session::start() {
  writer_.start();
  reader_.start();
}

void Session::abandon() { onReadEnd(); }

void Session::onMessage(std::string message) {
  counters::add(counters::messagesReceived);
  reader_.pause();
  outgoing_.hold(std::move(message));
  auto wait = messages_.take(1, secondsNow());
  if (!wait) return onReadEnd();
  waitThen(*wait, &Session::takeByteTokens);
}

void Session::takeByteTokens() {
  double now = secondsNow();
  auto wait = bytes_.take(static_cast<double>(outgoing_.message().size() - headroomFor(alias_)), now);
  if (!wait) return onReadEnd();
  // Every relayed frame also carries the alias and ": " (and, shared through Redis, the
  // channel name), which count against the byte rate like the payload: otherwise a long
  // alias or room name with empty messages would multiply it. They are
  // owed rather than waited for, so that they delay the sender's next message, not this one:
  // payload and alias together may exceed what the bucket holds, and a message of the
  // largest size with an ordinary alias goes out exactly as before.
  bytes_.owe(static_cast<double>(owedPerMessage_), now);
  waitThen(*wait, &Session::relayMessage);
}

void Session::waitThen(double seconds, void (Session::*next)()) {
  if (seconds <= 0) return (this->*next)();
  counters::add(counters::rateWaitNanoseconds, static_cast<std::uint64_t>(seconds * 1e9));
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(executor());
  timer_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  timer_->async_wait([self = shared_from_this(), next](
                         const boost::system::error_code& ec) {
    // A session that left its room while it waited relays nothing more.
    if (!ec && self->inRoom_) ((*self).*next)();
  });
}

void Session::relayMessage() {
  // Frame header, alias and ": " go into the headroom in front of the payload: the relayed
  // frame is built without copying the message.
  std::size_t headroom = headroomFor(alias_);
  std::string& message = outgoing_.message();
  std::size_t relayed = alias_.size() + 2 + (message.size() - headroom);
  std::size_t header = ws::frameHeaderSize(relayed);
  std::size_t start = headroom - alias_.size() - 2 - header;
  char* frame = message.data() + start;
  ws::writeFrameHeader(frame, ws::Opcode::Text, relayed);
  std::memcpy(frame + header, alias_.data(), alias_.size());
  frame[header + alias_.size()] = ':';
  frame[header + alias_.size() + 1] = ' ';

  outgoing_.load(start, header + relayed);
  selfWhileDelivering_ = shared_from_this();
  if (relay_.cluster) {
    // Shared rooms: our members get it when it comes back from Redis, in the room's one
    // order across servers; the sender's own count is released then.
    relay_.cluster->publish(roomName_, selfWhileDelivering_, outgoing_);
    return;
  }
  room_->broadcast(this, outgoing_);
  // Everyone may be done already (or nobody was there).
  if (outgoing_.releaseOwn()) goOnAfterDelivery();
}

void Session::Outgoing::load(std::size_t offset, std::size_t length) {
  setBytes(std::string_view(storage_).substr(offset, length));
  pending_.store(1, std::memory_order_relaxed);  // the sender's own count
}

void Session::Outgoing::release() noexcept {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  owner_.goOnAfterDelivery();
}

void Session::goOnAfterDelivery() {
  // The last writer may run on another thread: then the session goes on on its own.
  if (executor().running_in_this_thread() && turn().deferToEndOfReading(readOn_)) return;
  postDelivered();
}

void Session::ReadOn::afterReadyEvents(bool lastReady) {
  if (lastReady) return owner_.delivered();
  owner_.postDelivered();
}

void Session::postDelivered() {
  boost::asio::post(executor(), [self = std::move(selfWhileDelivering_)] { self->delivered(); });
}

void Session::delivered() {
  auto keep = std::move(selfWhileDelivering_);
  outgoing_.clear();  // idle sessions keep no message buffer
  reader_.resume();
}

void Session::onWriteFailure() {
  // Dropped after a failed write: out of the room at once; the read side ends on its own.
  if (room_) room_->leave(this);
}

void Session::onReadEnd() {
  if (!inRoom_) return;
  exitRoom();
  closer_.finish(shared_from_this(), [this] { slot_.release(); });
}

void Session::exitRoom() {
  inRoom_ = false;
  relay_.rooms.exit(roomName_, room_, this);
}

}  // namespace quorvel::relay
