#pragma once
#include <boost/asio/io_context.hpp>

namespace quorvel::net {

// What it takes for one thread to serve a second io_context besides its own, without a
// thread blocked in that context's run(). Everything the context waits for (its sockets,
// its timers, handlers posted to it) shows as readiness of its reactor's epoll descriptor;
// the carrying thread watches that descriptor with its own loop and polls the context.
// Implemented beside the other Asio internals (asio_internals.cpp).

// The epoll descriptor of `loop`'s reactor, owned by the reactor.
int reactorDescriptor(boost::asio::io_context& loop);

// Call after a poll() of a carried `loop`. True when nothing but the reactor is left to run:
// from then on a handler posted to the loop from any thread interrupts the reactor, which
// makes its descriptor readable. False when handlers are already waiting: poll again.
// (A poll leaves the loop believing its reactor is already interrupted, as it would be in
// run(), so posts alone would not make the descriptor readable.)
bool awaitWakeups(boost::asio::io_context& loop);

}  // namespace quorvel::net
