/*
 * Wraps an accepted descriptor in an Asio socket and then edits Asio's own state flags for it; if
 * registration fails, the descriptor is closed here, because the returned socket does not hold it.
 */
#include "net/socket.h"

#include <boost/version.hpp>

#include <unistd.h>

namespace quorvel::net {

static_assert(BOOST_VERSION >= 107000, "the socket state flags below are those of Boost.Asio 1.70 and later");

Socket Socket::adopt(asio::io_context& loop, const asio::ip::tcp& protocol, int fd, boost::system::error_code& ec) {
  Socket socket(loop);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return socket;
  }
  // assign() assumes a descriptor of unknown origin: possibly blocking, possibly shared.
  namespace ops = asio::detail::socket_ops;
  // Reaches into Asio's internals, so a Boost upgrade must recheck these flags.
  auto& state = socket.impl_.get_implementation().state_;
  state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
  return socket;
}

}  // namespace quorvel::net
