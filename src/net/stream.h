#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/counters.h"
#include "net/socket.h"
#include "net/transport.h"

namespace quorvel::net {

// One accepted connection: its socket (for readiness waits on its own executor) and the
// transport that moves the bytes. Used by one task at a time, on the socket's executor.
class Stream {
 public:
  // `socket` is switched to non-blocking mode if it isn't yet; `peer` is its remote end.
  Stream(Socket socket, const asio::ip::tcp::endpoint& peer, std::unique_ptr<Transport> transport);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads what is available, waiting for readiness as needed. ok (bytes > 0), eof or error;
  // a closed stream gives error.
  asio::awaitable<IoResult> readSome(char* buffer, std::size_t size);
  // Writes every byte, waiting as needed, with no deadline; false on failure.
  asio::awaitable<bool> writeAll(std::string_view bytes);
  // Waits until the socket is ready for what `want` names (wantRead or wantWrite);
  // false when the wait fails, e.g. because the stream was closed meanwhile.
  asio::awaitable<bool> waitFor(IoStatus want);

  // Ends the connection gracefully: shuts our sending side down, then reads and discards
  // what the peer still sends until it closes or `limit` passes, then closes. Closing with
  // unread input would send a reset that can destroy our last reply before it is read.
  asio::awaitable<void> lingerAndClose(std::chrono::milliseconds limit);

  // Closes the socket at once; pending waits fail promptly. Safe to call twice.
  void close();
  // Closes at once with a reset: the kernel drops what is still unsent instead of keeping
  // it, with the socket, until the peer takes it or a timeout gives up. For a peer that is
  // being dropped because it does not read.
  void abort();
  // Closes at once after the transport's own end of the data, best effort (TLS close_notify;
  // nothing for plain TCP, whose close says it): for a peer that has finished or gone.
  void endAndClose();
  bool isOpen() const { return socket_.is_open(); }

  Transport& transport() { return *transport_; }
  void setTransport(std::unique_ptr<Transport> transport) { transport_ = std::move(transport); }
  Socket& socket() { return socket_; }
  int fd() { return socket_.native_handle(); }

  // Counts the connection as open: `opened` now, `closed` when the stream goes.
  void countAsOpen(counters::Counter opened, counters::Counter closed) {
    counters::add(opened);
    closedCounter_ = closed;
  }

  // The peer as "host:port" ("[v6]:port" for IPv6; IPv4-mapped addresses shown as IPv4),
  // and the host part alone, without brackets.
  std::string remoteAddress() const;
  std::string remoteHost() const;
  // The client as a trusted proxy named it: from now on the remote address above.
  void setPeer(const asio::ip::tcp::endpoint& peer);

 private:
  Socket socket_;
  asio::ip::tcp::endpoint peer_;
  std::unique_ptr<Transport> transport_;
  counters::Counter closedCounter_ = counters::counterCount;  // counterCount: not counted
};

}  // namespace quorvel::net
