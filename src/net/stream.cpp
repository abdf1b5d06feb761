/*
 * Drives a non-blocking transport from coroutines: an operation tries the transport first, and on
 * a want status suspends in waitFor() and tries again. Closing the socket is what ends a suspended
 * operation early, so the loops test for an open socket again after they resume. The orderly,
 * abrupt and announced endings differ in what they do beforehand, and all finish in close().
 */
#include "net/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include "net/reading_wait.h"

namespace quorvel::net {
namespace {
// Waits hand back their error code as a value instead of throwing it into the coroutine.
constexpr auto token = asio::as_tuple(asio::use_awaitable);
}

Stream::Stream(Socket socket, const asio::ip::tcp::endpoint& peer, std::unique_ptr<Transport> transport)
    : socket_(std::move(socket)), peer_(peer), transport_(std::move(transport)) {
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  setPeer(peer);
}

// An IPv4 client of a dual-stack listener shows up as an IPv4-mapped IPv6 address; unwrapping it
// here lets the text functions treat it as plain IPv4.
void Stream::setPeer(const asio::ip::tcp::endpoint& peer) {
  peer_ = peer;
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

Stream::~Stream() {
  close();
  if (closedCounter_ != counters::counterCount) counters::add(closedCounter_);
}

asio::awaitable<IoResult> Stream::readSome(char* buffer, std::size_t size) {
  for (;;) {
    if (!socket_.is_open()) co_return IoResult{IoStatus::error, 0, EBADF};
    IoResult r = transport_->read(buffer, size);
    // A TLS read may need to write and the reverse, so both want statuses lead to a wait.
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
      // A write may take only part: of 100 bytes with 60 taken, the last 40 are offered next.
      // After a want status nothing is removed, so the retry offers the same bytes, as a TLS
      // transport needs.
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
  // The wait can succeed and the stream still be closed before this coroutine resumes.
  co_return !ec && socket_.is_open();
}

asio::awaitable<void> Stream::lingerAndClose(std::chrono::milliseconds limit) {
  if (!socket_.is_open()) co_return;
  transport_->shutdownWrite();
  // The limit's expiry closes the socket, which ends the waits below. An expiry already on
  // its way when the waiting ended otherwise finds `target` cleared.
  auto target = std::make_shared<Stream*>(this);
  asio::steady_timer timer(socket_.get_executor(), limit);
  timer.async_wait([target](const boost::system::error_code& ec) {
    if (!ec && *target) (*target)->close();
  });
  if (!transport_->mayHoldInput()) {
    // Plain: the peer has usually not closed yet, so wait first; the reading wait drops what
    // comes and needs no re-arming of the descriptor.
    while (!co_await discardingWait(socket_)) {
    }
  } else {
    // The transport may hold input that the socket no longer shows as readable, so it is read dry
    // before each wait.
    char sink[4096];
    for (;;) {
      IoResult r = transport_->read(sink, sizeof sink);
      if (r.status == IoStatus::ok) continue;
      if (r.status != IoStatus::wantRead && r.status != IoStatus::wantWrite) break;
      if (!co_await waitFor(r.status)) break;
    }
  }
  *target = nullptr;
  close();
}

// Zero linger time turns the close into a reset; the option must be set while the descriptor is
// still open.
void Stream::abort() {
  if (!socket_.is_open()) return;
  ::linger reset{1, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

void Stream::endAndClose() {
  if (!socket_.is_open()) return;
  transport_->sendCloseNotify();
  close();
}

void Stream::close() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  // Cancels the pending waits; the overload with ec does not throw, which matters in the
  // destructor.
  socket_.close(ec);
}

}  // namespace quorvel::net
