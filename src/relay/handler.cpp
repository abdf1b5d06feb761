#include "relay/handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>

#include "common/counters.h"
#include "common/limits.h"
#include "common/log.h"
#include "http/reply.h"
#include "http/target.h"
#include "relay/cluster.h"
#include "relay/admission.h"
#include "relay/relay.h"
#include "relay/session.h"
#include "ws/frame_codec.h"
#include "ws/upgrade.h"

namespace quorvel::relay {
namespace {

namespace asio = boost::asio;

asio::awaitable<bool> answer(net::Stream& stream, const RequestHead& request, const http::Reply& reply,
                             bool closeAfterReply) {
  counters::addRefusal(reply.status);
  bool written = co_await stream.writeAll(http::serialize(reply, request, closeAfterReply));
  co_return written && !closeAfterReply;
}

constexpr std::string_view brokerUnreachable = "this server can't reach its message broker right now; try again shortly";

// With --redis: keeps the room's channel subscribed from the wait until the member has
// entered the room (whose own want then keeps it), or until the upgrade is refused.
class SubscriptionHold {
 public:
  SubscriptionHold(Cluster& cluster, std::string room) : cluster_(cluster), room_(std::move(room)) {}
  ~SubscriptionHold() { cluster_.releaseSubscription(room_); }
  SubscriptionHold(const SubscriptionHold&) = delete;
  SubscriptionHold& operator=(const SubscriptionHold&) = delete;

  // True once the room's subscription is confirmed; false after limits::redisJoinWait.
  asio::awaitable<bool> confirmed() {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, limits::redisJoinWait);
    auto done = std::make_shared<std::atomic<bool>>(false);
    cluster_.holdSubscription(room_, [timer, done, executor] {
      done->store(true, std::memory_order_release);
      asio::post(executor, [timer] { timer->cancel(); });
    });
    if (!done->load(std::memory_order_acquire)) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return done->load(std::memory_order_acquire);
  }

 private:
  Cluster& cluster_;
  const std::string room_;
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

  std::string roomName = http::queryValue(rawQuery, "room");
  if (roomName.empty()) roomName = defaultRoom;

  // Without the room's shard of its broker the server can't relay: clients go elsewhere or
  // come back later.
  if (relay.cluster && !relay.cluster->reachable(roomName))
    co_return co_await answer(*stream, request, http::plainTextError(503, brokerUnreachable), closeAfterReply);

  // 2. Address admission.
  auto slot = relay.limiter.acquireIP(addressLimitKey(stream->remoteHost()));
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

  // Shared rooms: the reply goes out once this server's subscription to the room holds, so
  // that the member misses nothing another server's member sends after it.
  std::optional<SubscriptionHold> hold;
  if (relay.cluster) {
    hold.emplace(*relay.cluster, roomName);
    if (!co_await hold->confirmed())
      co_return co_await answer(*stream, request, http::plainTextError(503, brokerUnreachable), closeAfterReply);
  }

  // 4.-6. From here the session owns the WebSocket connection.
  auto session = std::make_shared<Session>(std::move(stream), relay, std::move(*slot), std::move(roomName),
                                           http::queryValue(rawQuery, "alias"));

  // 7. Enter the room before the handshake reply goes out (the session holds frames until it
  // starts), so a client that has seen the reply never misses a message of its room.
  session->enter();
  if (!co_await session->stream().writeAll(ws::switchingProtocolsReply(std::get<std::string>(handshake)))) {
    log::line("websocket: writing the handshake reply to " + session->stream().remoteAddress() + " failed");
    session->abandon();
    co_return false;
  }
  // 8.-11. The relay loop runs in the session, which leaves the room, closes the connection
  // and gives the slot back when reading ends.
  session->start();
  co_return false;
}

}  // namespace quorvel::relay
