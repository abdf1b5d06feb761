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

// Work that should run once its loop has handled the events that are ready now.
class AfterReadyEvents {
 public:
  virtual ~AfterReadyEvents() = default;
  // On the loop's thread, at the end of the reading wait's completion that deferred it.
  // `lastReady`: no other ready event waits behind this one, so the work should run now;
  // otherwise it should be posted, to run after them.
  virtual void afterReadyEvents(bool lastReady) = 0;
};

// While a reading wait's completion runs on this thread (its target's onReadingWait, or work
// deferred by it): has `work` called when the completion ends, after the work deferred
// before it, instead of posting it. A posted handler would make the loop poll for events
// once more, without waiting, before it ran; at the end of the last ready event the work can
// run at once, and the next poll may sleep. False elsewhere, and always on the public path
// (asio_path.h): the caller posts. `work` must stay alive until it is called, and asks only
// once until then.
bool deferToEndOfReading(AfterReadyEvents& work);

// Whether `loop` has no ready handler queued ahead of its next poll for events. Work deferred
// by a reading of a loop carried by another's thread (server/loop_carrier.h) asks the
// carrying loop too: its handlers of the same poll (readings of its own sockets) would add to
// the work, and should come first. Always false on the public path, which cannot tell.
bool nothingReadyOn(boost::asio::io_context& loop);

// Waits for a socket's next bytes by reading them, for callers that have drained the socket
// themselves: the bytes of a plain connection, or the ciphertext of one whose TLS records
// are ours (Transport::takeWaited). A wait that only watches readiness makes the reactor re-arm the
// descriptor (an epoll_ctl) every time; this one tells the reactor when a read found the
// socket empty, so the next wait needs no system call at all unless bytes arrived meanwhile.
// The wait holds `target` until it completes; closing the socket completes it with an error.
void startReadingWait(Socket& socket, std::shared_ptr<ReadingWaitTarget> target);

// The same wait for a coroutine that only wants to know when the peer sends or closes: what
// it reads is dropped. Gives eof when the peer closed, another error when reading failed or
// the socket was closed, and success when bytes came.
boost::asio::awaitable<boost::system::error_code> discardingWait(Socket& socket);

}  // namespace quorvel::net
