#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "common/request_head.h"
#include "net/stream.h"
#include "relay/limits.h"
#include "relay/room.h"

namespace quorvel::relay {

class Cluster;

// What every /ws request shares: the rooms, the address counts, the settings and the time
// the sessions' rate limits go by.
struct Relay {
  explicit Relay(std::int64_t maxPerIP, bool noPipes) : limiter(maxPerIP), noPipes(noPipes) {}
  // Closes every member with a close frame of `code` and `reason`; from any thread.
  void closeMembers(std::uint16_t code, std::string_view reason) { rooms.closeMembers(code, reason); }
  Registry rooms;
  AddressLimiter limiter;
  const bool noPipes;
  RateClock clock;
  // With --redis: the rooms are shared with other servers through it; set before serving.
  Cluster* cluster = nullptr;
};

// Serves one request for /ws on `stream`: admission, the WebSocket upgrade, the room and the
// relay loop, and the clean-up. `buffered` holds bytes already read after the request head;
// `closeAfterReply` says a refusal must end the HTTP connection. Returns true when the HTTP
// connection may go on with its next request (a refusal was answered); false when it is over
// (then `stream` may have been taken over and is null).
boost::asio::awaitable<bool> handleWS(std::unique_ptr<net::Stream>& stream, const RequestHead& request,
                                      std::string_view rawQuery, std::string& buffered, bool closeAfterReply,
                                      Relay& relay);

}  // namespace quorvel::relay
