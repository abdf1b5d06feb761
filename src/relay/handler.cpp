#include "relay/handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>

#include "common/log.h"
#include "http/reply.h"
#include "http/target.h"
#include "relay/delivery.h"
#include "relay/participant.h"
#include "ws/frame_codec.h"
#include "ws/upgrade.h"

namespace quorvel::relay {
namespace {

namespace asio = boost::asio;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> sleepFor(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(token);
}

// Takes n tokens and sleeps as long as the bucket says; false when n can never be granted.
asio::awaitable<bool> waitFor(TokenBucket& bucket, double n) {
  auto delay = bucket.take(n, secondsNow());
  if (!delay) co_return false;
  if (*delay > 0) co_await sleepFor(*delay);
  co_return true;
}

asio::awaitable<bool> answer(net::Stream& stream, const RequestHead& request, const http::Reply& reply,
                             bool closeAfterReply) {
  bool written = co_await stream.writeAll(http::serialize(reply, request, closeAfterReply));
  co_return written && !closeAfterReply;
}

// Writes the frame header, the alias and ": " into the headroom in front of the payload, so
// the relayed frame is built without copying the message. Returns where the frame starts.
std::size_t frameInPlace(std::string& message, std::size_t headroom, std::string_view alias) {
  std::size_t payload = message.size() - headroom;
  std::size_t relayed = alias.size() + 2 + payload;
  std::size_t header = ws::frameHeaderSize(relayed);
  char* start = message.data() + headroom - alias.size() - 2 - header;
  ws::writeFrameHeader(start, ws::Opcode::Text, relayed);
  std::memcpy(start + header, alias.data(), alias.size());
  start[header + alias.size()] = ':';
  start[header + alias.size() + 1] = ' ';
  return static_cast<std::size_t>(start - message.data());
}

// Leaves the room exactly once: explicitly, or when the task ends any other way.
class RoomExit {
 public:
  RoomExit(Registry& rooms, const std::string& name, const std::shared_ptr<Room>& room, const Member* member)
      : rooms_(rooms), name_(name), room_(room), member_(member) {}
  RoomExit(const RoomExit&) = delete;
  RoomExit& operator=(const RoomExit&) = delete;
  ~RoomExit() { now(); }
  void now() {
    if (member_ == nullptr) return;
    rooms_.exit(name_, room_, member_);
    member_ = nullptr;
  }

 private:
  Registry& rooms_;
  const std::string& name_;
  const std::shared_ptr<Room>& room_;
  const Member* member_;
};

}  // namespace

asio::awaitable<bool> handleWS(std::unique_ptr<net::Stream>& stream, const RequestHead& request,
                               std::string_view rawQuery, std::string& buffered, bool closeAfterReply, Relay& relay) {
  // 1. Pipe mode is refused before anything else, WebSocket handshake or not.
  if (relay.noPipes && http::queryValue(rawQuery, "mode") == "pipe") {
    co_return co_await answer(
        *stream, request,
        http::plainTextError(403, "this server doesn't accept pipe mode (it was started with --no-pipes)"),
        closeAfterReply);
  }

  // 2. Address admission.
  auto slot = relay.limiter.acquireIP(stream->remoteHost());
  if (!slot) {
    co_return co_await answer(*stream, request, http::plainTextError(429, "too many connections from your address"),
                              closeAfterReply);
  }

  // 3. The upgrade.
  auto handshake = ws::checkHandshake(request);
  if (auto* refusal = std::get_if<ws::HandshakeRefusal>(&handshake)) {
    std::vector<http::Header> extra;
    extra.emplace_back("Sec-Websocket-Version", "13");
    http::Reply reply = http::plainTextError(refusal->status, refusal->reasonPhrase, std::move(extra));
    bool goOn = co_await answer(*stream, request, reply, closeAfterReply);
    log::line(refusal->logText);
    co_return goOn;
  }
  if (!buffered.empty()) {
    stream->close();
    log::line("websocket: client sent data before handshake is complete");
    co_return false;
  }

  // 4.-6. From here this task owns the WebSocket connection.
  std::string roomName = http::queryValue(rawQuery, "room");
  if (roomName.empty()) roomName = defaultRoom;
  std::string alias = http::queryValue(rawQuery, "alias");
  const std::size_t headroom = ws::maxFrameHeader + alias.size() + 2;
  auto self = std::make_shared<Participant>(std::move(stream), maxMessageBytes, headroom);

  // 7. Enter the room; leave it on every way out, before the connection is closed. The
  // connection enters before its handshake reply goes out (its writer holds frames until
  // then), so a client that has seen the reply never misses a message of its room.
  std::shared_ptr<Room> room = relay.rooms.enter(roomName, self, alias);
  self->setRoom(room);
  RoomExit exit(relay.rooms, roomName, room, self.get());

  if (!co_await self->stream().writeAll(ws::switchingProtocolsReply(std::get<std::string>(handshake)))) {
    log::line("websocket: writing the handshake reply to " + self->stream().remoteAddress() + " failed");
    exit.now();
    co_await self->finish();
    slot->release();
    co_return false;
  }
  self->start();

  // 8. Both buckets start full.
  TokenBucket messages(msgRate, msgBurst, secondsNow());
  TokenBucket bytes(byteRate, static_cast<double>(maxMessageBytes), secondsNow());

  // 9. The relay loop, until a read or a wait fails.
  for (;;) {
    std::optional<std::string> message = co_await self->readMessage();
    if (!message) break;
    if (!co_await waitFor(messages, 1)) break;
    if (!co_await waitFor(bytes, static_cast<double>(message->size() - headroom))) break;
    std::size_t start = frameInPlace(*message, headroom, alias);
    std::size_t length = message->size() - start;
    Delivery delivery(std::move(*message), start, length);
    if (room->broadcast(self.get(), delivery) > 0) co_await delivery.asyncWaitDelivered(asio::use_awaitable);
  }

  // 10.-11. Leave the room, close the connection, then give the slot back.
  exit.now();
  co_await self->finish();
  slot->release();
  co_return false;
}

}  // namespace quorvel::relay
