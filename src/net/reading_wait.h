#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>

#include "common/limits.h"
#include "net/socket.h"

namespace boost::asio {
class io_context;
}

namespace quorvel::net {

class LoopTurn;

// Told what a reading wait brought.
class ReadingWaitTarget {
 public:
  virtual ~ReadingWaitTarget() = default;
  // On the socket's loop. `ec` is set when the wait failed or the socket was closed (eof when
  // the peer closed); otherwise `data` holds 1 to readingWaitBytes bytes, and `drained` says
  // the socket had no more at that moment.
  virtual void onReadingWait(const boost::system::error_code& ec, char* data, std::size_t size, bool drained) = 0;
};

// What one reading wait takes at most: a typical chat message.
using limits::readingWaitBytes;

// Waits for a socket's next bytes by reading them, for callers that have drained the socket
// themselves: the bytes of a plain connection, or the ciphertext of one whose TLS records
// are ours (Transport::takeWaited). A wait that only watches readiness makes the reactor re-arm the
// descriptor (an epoll_ctl) every time; this one tells the reactor when a read found the
// socket empty, so the next wait needs no system call at all unless bytes arrived meanwhile.
// The wait holds `target` until it completes; closing the socket completes it with an error.
// Its completion runs inside `turn`, the socket's loop's (LoopTurn::of): work the target
// defers with turn.deferToEndOfReading() runs at its end.
void startReadingWait(LoopTurn& turn, Socket& socket, std::shared_ptr<ReadingWaitTarget> target);

// The same wait for a coroutine that only wants to know when the peer sends or closes: what
// it reads is dropped. Gives eof when the peer closed, another error when reading failed or
// the socket was closed, and success when bytes came.
boost::asio::awaitable<boost::system::error_code> discardingWait(Socket& socket);

}  // namespace quorvel::net
