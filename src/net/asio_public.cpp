// What asio_internals.cpp gives, through Boost.Asio's public interface only: compiled instead
// of it where configure finds another Boost than the one the internals were written for
// (asio_path.h). Every contract of socket.h, reading_wait.h, loop_turn.h and carried_loop.h
// holds; what the internals save is given up:
// - adopt() lets Asio find out that the descriptor is non-blocking (a system call on the
//   socket's first operation) and take it out of epoll when it closes;
// - a reading wait is Asio's own read of up to readingWaitBytes, which re-arms the descriptor;
// - a reading's completion runs outside its LoopTurn, so nothing is deferred to its end: the
//   work is posted, and the loop polls once more before it runs;
// - the reactor's idle per-descriptor states are not given back;
// - a loop cannot be carried by another loop's thread (the public interface shows neither
//   its reactor's descriptor nor a way to have posts wake a polled loop): every loop keeps a
//   thread of its own.
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>

#include "net/asio_path.h"
#include "net/carried_loop.h"
#include "net/loop_turn.h"
#include "net/reading_wait.h"
#include "net/socket.h"

namespace quorvel::net {

bool usesAsioInternals() { return false; }

Socket Socket::adopt(asio::io_context& loop, const asio::ip::tcp& protocol, int fd, boost::system::error_code& ec) {
  Socket socket(loop);
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return socket;
}

// The completion runs outside the turn, so nothing is deferred to its end.
void startReadingWait(LoopTurn&, Socket& socket, std::shared_ptr<ReadingWaitTarget> target) {
  struct Wait {
    std::shared_ptr<ReadingWaitTarget> target;
    char data[readingWaitBytes];
  };
  auto wait = std::make_unique<Wait>();
  wait->target = std::move(target);
  auto buffer = asio::buffer(wait->data, sizeof wait->data);
  socket.async_read_some(buffer, [wait = std::move(wait)](const boost::system::error_code& ec, std::size_t size) {
    wait->target->onReadingWait(ec, wait->data, size, size < sizeof wait->data);
  });
}

// Unknowable here: "something may be ready" keeps a caller from running work ahead of it.
bool nothingReadyOn(boost::asio::io_context&) { return false; }

void releaseIdleReactorMemory(asio::io_context&) {}

int reactorDescriptor(asio::io_context&) { return -1; }

// Never reached: without a reactor descriptor no loop is carried.
bool awaitWakeups(asio::io_context&) { return true; }

bool EdgeWatch::start(int) { return false; }

void EdgeWatch::await(std::function<void(bool)> ready) {
  asio::post(carrier_, [ready = std::move(ready)] { ready(false); });
}

void EdgeWatch::stop() {}

}  // namespace quorvel::net
