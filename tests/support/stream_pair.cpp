/*
 * Gives a test a net::Stream on one end of a Unix socket pair and the other end to drive by hand.
 * The stream's sends pass through RecordingTransport, which notes them in a vector shared with
 * StreamPair, so the record outlives the stream. Both ends are non-blocking: the server side moves
 * on while runUntil runs the loop, the peer when send or readAvailable is called, so a test must
 * alternate the two.
 */
#include "support/stream_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "net/socket.h"

namespace quorvel::test {

net::IoResult RecordingTransport::write(const iovec* buffers, int count) {
  SendRecord record{0, count, false, {}};
  for (int i = 0; i < count; ++i) record.offered += buffers[i].iov_len;
  record.result = plain_.write(buffers, count);
  sends_->push_back(record);
  return record.result;
}

std::span<const iovec> RecordingTransport::prepareSend(const iovec* buffers, int count) {
  // The outcome is known only in finishSend, so the record waits here. There is room for one: a
  // second prepareSend before finishSend would overwrite it.
  preparing_ = SendRecord{0, count, true, {}};
  for (int i = 0; i < count; ++i) preparing_.offered += buffers[i].iov_len;
  return plain_.prepareSend(buffers, count);
}

net::IoResult RecordingTransport::finishSend(net::IoResult sent) {
  preparing_.result = plain_.finishSend(sent);
  sends_->push_back(preparing_);
  return preparing_.result;
}

StreamPair::StreamPair(boost::asio::io_context& loop) : sends_(std::make_shared<std::vector<SendRecord>>()) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair failed");
  server_ = fds[0];
  peer_ = fds[1];
  // The socket layer takes the descriptor without checking its family: a TCP socket object
  // over an AF_UNIX stream behaves the same for non-blocking reads, writes and waits.
  boost::system::error_code ec;
  net::Socket socket = net::Socket::adopt(loop, boost::asio::ip::tcp::v4(), server_, ec);
  if (ec) throw std::runtime_error("adopting the socket failed: " + ec.message());
  boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address_v4("127.0.0.1"), 40000);
  stream_ = std::make_unique<net::Stream>(std::move(socket), peer,
                                          std::make_unique<RecordingTransport>(server_, sends_));
}

// Leaves server_ alone: the stream's owner closes it, and a second close could hit a reused
// descriptor number.
StreamPair::~StreamPair() { closePeer(); }

void StreamPair::send(std::string_view bytes) {
  unsent_.append(bytes);
  sendOn();
}

void StreamPair::sendOn() {
  while (!unsent_.empty() && peer_ >= 0) {
    // Without MSG_NOSIGNAL, sending after the server side closed would raise SIGPIPE instead of
    // reaching the throw below.
    ssize_t n = ::send(peer_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) throw std::runtime_error("the peer's send failed");
    // A partial send keeps the rest in order: of 100 bytes with 60 taken, 40 wait for the next
    // call.
    unsent_.erase(0, static_cast<std::size_t>(n));
  }
}

void StreamPair::readAvailable() {
  sendOn();
  char chunk[65536];
  while (!ended_ && peer_ >= 0) {
    ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
    if (n > 0) {
      received_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ended_ = true;
    } else if (errno == EINTR) {
      continue;
    } else {
      // EAGAIN means drained for now; another error, such as a reset, counts as the end.
      if (errno != EAGAIN && errno != EWOULDBLOCK) ended_ = true;
      return;
    }
  }
}

void StreamPair::shrinkBuffers() {
  // The kernel raises these to its minimum (a few KiB).
  int size = 1;
  ::setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void StreamPair::closePeer() {
  if (peer_ >= 0) ::close(peer_);
  // Makes a second call harmless and keeps sendOn and readAvailable off the closed descriptor.
  peer_ = -1;
}

bool runUntil(boost::asio::io_context& loop, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A loop that ran out of work earlier stays stopped and would run nothing without this.
  loop.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The 2 ms cap brings control back to done() and the deadline while no handler is ready.
    if (loop.run_one_for(std::chrono::milliseconds(2)) == 0 && loop.stopped()) {
      // Nothing left to run: only the test's side can make progress now.
      loop.restart();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

std::string serverFrame(ws::Opcode opcode, std::string_view payload) {
  std::string frame(ws::maxFrameHeader, '\0');
  frame.resize(ws::writeFrameHeader(frame.data(), opcode, payload.size()));
  frame.append(payload);
  return frame;
}

std::optional<PeerFrame> takeFrame(std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::uint64_t length = byte(1) & 0x7f;
  std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
  if (bytes.size() < header) return std::nullopt;
  if (header > 2) {
    length = 0;
    // Extended lengths are big-endian: 126 followed by 0x01 0x00 gives 256, so the frame needs 4 +
    // 256 bytes.
    for (std::size_t i = 2; i < header; ++i) length = (length << 8) | byte(i);
  }
  // Nothing has been removed yet, so the caller can append more bytes and try again.
  if (bytes.size() < header + length) return std::nullopt;
  PeerFrame frame{static_cast<std::uint8_t>(byte(0) & 0x0f), bytes.substr(header, length)};
  bytes.erase(0, header + length);
  return frame;
}

}  // namespace quorvel::test
