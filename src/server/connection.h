#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "common/limits.h"
#include "net/stream.h"
#include "server/unfinished.h"

struct ssl_ctx_st;

namespace quorvel::relay {
struct Relay;
}

namespace quorvel::server {

class TrustedProxies;

// What an unfinished connection is charged for besides a head buffer longer than one read,
// and what a pending TLS handshake adds (measured: common/limits.h).
inline constexpr std::size_t connectionCharge = limits::unfinishedConnectionBytes;
inline constexpr std::size_t handshakeCharge = limits::pendingHandshakeBytes;

// Where a connection's task keeps its stream while the relay hasn't taken it over, so that
// the budget of unfinished connections can close it from another event loop.
struct StreamSlot {
  explicit StreamSlot(boost::asio::io_context& loop) : loop(&loop) {}
  boost::asio::io_context* loop;  // the connection's own event loop
  std::unique_ptr<net::Stream>* stream = nullptr;
};

// A Closer for the budget: closes the slot's stream on its loop.
Unfinished::Closer closeOnLoop(std::shared_ptr<StreamSlot> slot);

// Serves one accepted connection: the TLS handshake when `tls` is set, then requests one
// after another until the peer leaves, a reply closes the connection, or /ws takes it over.
// Until then the connection holds `ticket` (whose closer uses `slot`): a deadline for the
// handshake and each request head, and its share of the memory budget. `trusted` is set
// when the peer is a trusted proxy: a PROXY header before anything else, or else each
// request's X-Forwarded-For, names the client (server/client_address.h).
boost::asio::awaitable<void> serveConnection(net::Socket socket, boost::asio::ip::tcp::endpoint peer, relay::Relay& relay,
                                             ssl_ctx_st* tls, Unfinished::Ticket ticket,
                                             std::shared_ptr<StreamSlot> slot, const TrustedProxies* trusted);

}  // namespace quorvel::server
