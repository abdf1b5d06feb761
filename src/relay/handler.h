#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "common/request_head.h"
#include "net/stream.h"

namespace quorvel::relay {

struct Relay;

// Serves one request for /ws on `stream`: admission, the WebSocket upgrade, the room and the
// relay loop, and the clean-up. `buffered` holds bytes already read after the request head;
// `closeAfterReply` says a refusal must end the HTTP connection. Returns true when the HTTP
// connection may go on with its next request (a refusal was answered); false when it is over
// (then `stream` may have been taken over and is null).
boost::asio::awaitable<bool> handleWS(std::unique_ptr<net::Stream>& stream, const RequestHead& request,
                                      std::string_view rawQuery, std::string& buffered, bool closeAfterReply,
                                      Relay& relay);

}  // namespace quorvel::relay
