#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace boost::asio::detail {
class reactor_op;
}

namespace quorvel::net {

namespace asio = boost::asio;
class ReadingWaitTarget;
class LoopTurn;

// A connected TCP socket bound to one io_context (whose plain executor is smaller than the
// polymorphic one).
class Socket : public asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> {
 public:
  using basic_stream_socket::basic_stream_socket;

  // Takes over `fd`, fresh from accept4(SOCK_NONBLOCK) and never duplicated, registering it
  // with `loop`. The socket layer is told what is already true of the descriptor, which
  // spares the syscalls that would switch it to non-blocking mode and take it out of the
  // event loop before closing (closing does that); not on the public path (asio_path.h). On failure `fd` is closed and ec says why.
  static Socket adopt(asio::io_context& loop, const asio::ip::tcp& protocol, int fd, boost::system::error_code& ec);

 private:
  friend void startReadingWait(LoopTurn& turn, Socket& socket, std::shared_ptr<ReadingWaitTarget> target);
  // Queues a read operation of our own with this socket's reactor, speculative attempt
  // allowed (asio_internals.cpp; the public path reads through async_read_some instead).
  void startRead(asio::detail::reactor_op* op);
};

// Frees the per-descriptor states that `loop`'s reactor keeps for reuse once their sockets
// are closed. It never gives them back by itself, so after a burst of connections they would
// pin heap pages between them for good. Safe from any thread; the work runs on the loop.
// Does nothing on the public path (asio_path.h).
void releaseIdleReactorMemory(asio::io_context& loop);

}  // namespace quorvel::net
