#include "relay/handler.h"

#include <boost/asio/awaitable.hpp>

#include "common/counters.h"
#include "common/log.h"
#include "common/readiness.h"
#include "http/reply.h"
#include "http/target.h"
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

  // Without its broker the server can't relay: clients go elsewhere or come back later.
  if (relay.cluster && !readiness().brokerReachable.load(std::memory_order_relaxed)) {
    co_return co_await answer(*stream, request,
                              http::plainTextError(503, "this server can't reach its message broker right now; try again shortly"),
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

  // 4.-6. From here the session owns the WebSocket connection.
  std::string roomName = http::queryValue(rawQuery, "room");
  if (roomName.empty()) roomName = defaultRoom;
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
