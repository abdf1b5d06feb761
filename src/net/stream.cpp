#include "net/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/uio.h>

#include <optional>

namespace quorvel::net {
namespace {
constexpr auto token = asio::as_tuple(asio::use_awaitable);
}

Stream::Stream(Socket socket, const asio::ip::tcp::endpoint& peer, std::unique_ptr<Transport> transport)
    : socket_(std::move(socket)), peer_(peer), transport_(std::move(transport)) {
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  auto address = peer_.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    peer_.address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
}

std::string Stream::remoteHost() const { return peer_.address().to_string(); }

std::string Stream::remoteAddress() const {
  std::string host = peer_.address().to_string();
  std::string port = std::to_string(peer_.port());
  return peer_.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

Stream::~Stream() { close(); }

asio::awaitable<IoResult> Stream::readSome(char* buffer, std::size_t size) {
  for (;;) {
    if (!socket_.is_open()) co_return IoResult{IoStatus::error, 0, EBADF};
    IoResult r = transport_->read(buffer, size);
    if (r.status != IoStatus::wantRead && r.status != IoStatus::wantWrite) co_return r;
    if (!co_await waitFor(r.status)) co_return IoResult{IoStatus::error, 0, ECANCELED};
  }
}

asio::awaitable<bool> Stream::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!socket_.is_open()) co_return false;
    iovec v{const_cast<char*>(bytes.data()), bytes.size()};
    IoResult r = transport_->write(&v, 1);
    if (r.status == IoStatus::ok) {
      bytes.remove_prefix(r.bytes);
      continue;
    }
    if (r.status != IoStatus::wantRead && r.status != IoStatus::wantWrite) co_return false;
    if (!co_await waitFor(r.status)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Stream::waitFor(IoStatus want) {
  auto type = want == IoStatus::wantWrite ? Socket::wait_write : Socket::wait_read;
  auto [ec] = co_await socket_.async_wait(type, token);
  co_return !ec && socket_.is_open();
}

asio::awaitable<void> Stream::lingerAndClose(std::chrono::milliseconds limit) {
  if (!socket_.is_open()) co_return;
  transport_->shutdownWrite();
  // Unless the transport may hold input already, start with a wait: the peer has usually
  // not closed yet, and the wait sees it if it has.
  bool readFirst = transport_->mayHoldInput();
  // The limit is armed with the first wait; its expiry closes the socket, which ends the
  // wait. An expiry already on its way when the wait ended otherwise finds `target` cleared.
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<Stream*> target;
  char sink[4096];
  for (;;) {
    IoStatus want = IoStatus::wantRead;
    if (readFirst) {
      IoResult r = transport_->read(sink, sizeof sink);
      if (r.status == IoStatus::ok) continue;
      if (r.status != IoStatus::wantRead && r.status != IoStatus::wantWrite) break;
      want = r.status;
    }
    readFirst = true;
    if (!timer) {
      target = std::make_shared<Stream*>(this);
      timer.emplace(socket_.get_executor(), limit);
      timer->async_wait([target](const boost::system::error_code& ec) {
        if (!ec && *target) (*target)->close();
      });
    }
    if (!co_await waitFor(want)) break;
  }
  if (target) *target = nullptr;
  close();
}

void Stream::close() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace quorvel::net
