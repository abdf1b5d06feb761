#pragma once
#include <boost/asio/awaitable.hpp>

#include "net/stream.h"

struct ssl_ctx_st;

namespace quorvel::relay {
struct Relay;
}

namespace quorvel::server {

// Serves one accepted connection: the TLS handshake when `tls` is set, then requests one
// after another until the peer leaves, a reply closes the connection, or /ws takes it over.
boost::asio::awaitable<void> serveConnection(net::Socket socket, boost::asio::ip::tcp::endpoint peer, relay::Relay& relay,
                                             ssl_ctx_st* tls);

}  // namespace quorvel::server
