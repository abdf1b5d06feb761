#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvel::net {

namespace asio = boost::asio;

// A connected TCP socket bound to one io_context (whose plain executor is smaller than the
// polymorphic one).
class Socket : public asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> {
 public:
  using basic_stream_socket::basic_stream_socket;

  // Takes over `fd`, fresh from accept4(SOCK_NONBLOCK) and never duplicated, registering it
  // with `loop`. The socket layer is told what is already true of the descriptor, which
  // spares the syscalls that would switch it to non-blocking mode and take it out of the
  // event loop before closing (closing does that). On failure `fd` is closed and ec says why.
  static Socket adopt(asio::io_context& loop, const asio::ip::tcp& protocol, int fd, boost::system::error_code& ec);
};

}  // namespace quorvel::net
