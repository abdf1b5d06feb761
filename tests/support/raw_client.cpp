/*
 * A blocking test client over a loopback TCP socket that can send arbitrary bytes and read HTTP
 * responses and WebSocket frames. Everything received goes through fill() into buffer_; need()
 * calls it until enough bytes are there, and the readers cut their part off the front. What is
 * left over stays for the next reader, so frames that arrive together with the upgrade response
 * aren't lost. Timeouts become a deadline that the steps of one read share.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/ws_frames.h"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

Error systemError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Stops at 0 because poll takes a negative timeout as "wait for ever". A passed deadline therefore
// still allows one look at the socket without waiting.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// tolower is undefined for negative values other than EOF, hence the casts: a plain char of 0x80
// or above may be negative.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Returns the first match; a repeated header's later values are reachable only through headers.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

Result<RawClient> RawClient::connect(std::uint16_t port, const RawOptions& options) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError("socket");
  // Set before connect, because TCP settles the window scale in the handshake, based on this size.
  if (options.receiveBuffer > 0 &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer) != 0) {
    return systemError("setsockopt SO_RCVBUF");
  }
  if (!options.sourceAddress.empty()) {
    // The port stays 0, so the kernel picks a free one; only the address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options.sourceAddress.c_str(), &local.sin_addr) != 1) {
      return Error("bad source address " + options.sourceAddress);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return systemError("bind");
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return systemError("connect");
  return RawClient(std::move(fd));
}

std::uint16_t RawClient::localPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Sends everything or returns an error, in which case part of the bytes may already be out.
// MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline, and MSG_NOSIGNAL turns
// a closed peer into an error instead of a SIGPIPE that would end the test.
Result<void> RawClient::send(std::string_view bytes, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    pollfd p{fd_.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return systemError("poll");
    if (ready == 0) return Error("send: timed out with " + std::to_string(bytes.size()) + " bytes left");
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return systemError("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends what one successful recv yields, up to 64 KiB, or tells why nothing came. Socket errors
// such as a reset count as closed, just like an orderly end, so callers can't tell them apart.
// Interrupted or empty reads try again against the same deadline.
RawClient::Fill RawClient::fill(Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Fill::timeout;
    if (ready < 0) return Fill::closed;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return Fill::data;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return Fill::closed;
  }
}

// Makes sure buffer_ holds at least n bytes without removing any. More may be there, and after an
// error the bytes received so far remain.
Result<void> RawClient::need(std::size_t n, Clock::time_point deadline) {
  while (buffer_.size() < n) {
    switch (fill(deadline)) {
      case Fill::data:
        break;
      case Fill::timeout:
        return Error("read: timed out with " + std::to_string(buffer_.size()) + " of " + std::to_string(n) +
                     " bytes");
      case Fill::closed:
        return Error("read: connection closed with " + std::to_string(buffer_.size()) + " of " +
                     std::to_string(n) + " bytes");
    }
  }
  return {};
}

Result<std::string> RawClient::readExactly(std::size_t n, milliseconds timeout) {
  if (auto ok = need(n, Clock::now() + timeout); !ok) return ok.error();
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

Result<HttpResponse> RawClient::readResponse(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    Fill f = fill(deadline);
    if (f == Fill::timeout) return Error("read response: timed out; got \"" + buffer_ + "\"");
    if (f == Fill::closed) return Error("read response: connection closed; got \"" + buffer_ + "\"");
  }
  HttpResponse r;
  // The head keeps its closing blank line, which the header loop below relies on to stop.
  r.head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);

  std::string_view head(r.head);
  auto lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // The offsets assume a version of three characters: in "HTTP/1.1 101 Switching Protocols" the
  // code is at 9 to 11 and the reason starts at 13.
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/") return Error("bad status line: " + r.head);
  r.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  if (statusLine.size() > 13) r.reason = std::string(statusLine.substr(13));
  head.remove_prefix(lineEnd + 2);
  while (!head.empty() && head.substr(0, 2) != "\r\n") {
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Error("bad header line: " + std::string(line));
    r.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    head.remove_prefix(lineEnd + 2);
  }

  // These statuses have no body. For a 101 this matters most: what follows is WebSocket data and
  // has to stay in buffer_ for readFrame.
  if (r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (auto length = r.header("Content-Length")) {
    std::size_t n = std::stoul(*length);
    if (auto ok = need(n, deadline); !ok) return ok.error();
    r.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return r;
  }
  if (auto coding = r.header("Transfer-Encoding"); coding && equalsIgnoringCase(*coding, "chunked")) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (fill(deadline) != Fill::data) return Error("read chunk size: stream ended or timed out");
      }
      // Chunk sizes are hexadecimal: "1a" means 26 bytes of data, and 28 are awaited because a
      // CRLF follows them. The final chunk of size 0 has its CRLF removed too, so buffer_ then
      // starts at the next response.
      std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      buffer_.erase(0, eol + 2);
      if (auto ok = need(size + 2, deadline); !ok) return ok.error();
      r.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return r;  // no trailers expected from this server
    }
  }
  // With neither a length nor chunks the body ends when the server closes, so an open connection
  // becomes a timeout error.
  auto rest = readUntilClosed(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  if (!rest) return rest.error();
  r.body = *rest;
  return r;
}

// The timeout counts for sending and for reading separately, so a call can take up to twice as
// long. Any status but 101 is an error that carries the head and body.
Result<HttpResponse> RawClient::upgrade(std::string_view target, milliseconds timeout) {
  HandshakeRequest request;
  request.target = std::string(target);
  if (auto ok = send(renderRequest(request), timeout); !ok) return ok.error();
  auto response = readResponse(timeout);
  if (!response) return response.error();
  if (response->status != 101) return Error("handshake refused: " + response->head + response->body);
  return response;
}

// Reads in three steps: two bytes, which tell the header's size, then the whole header, then the
// payload. Nothing is erased before the frame is complete, so after a timeout another call starts
// at the same frame.
Result<Frame> RawClient::readFrame(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto ok = need(2, deadline); !ok) return ok.error();
  auto byte = [this](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
  Frame f;
  f.fin = (byte(0) & 0x80) != 0;
  f.rsv = static_cast<std::uint8_t>((byte(0) >> 4) & 7);
  f.opcode = static_cast<std::uint8_t>(byte(0) & 0x0f);
  f.masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7f;
  std::size_t headerSize = 2;
  if (length == 126) {
    headerSize = 4;
  } else if (length == 127) {
    headerSize = 10;
  }
  if (f.masked) headerSize += 4;
  if (auto ok = need(headerSize, deadline); !ok) return ok.error();
  if (length == 126) {
    // Big-endian: bytes 0x01 0x00 give 256. The marker 127 uses eight bytes in the same way.
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
  } else if (length == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
  }
  if (auto ok = need(headerSize + length, deadline); !ok) return ok.error();
  f.payload = buffer_.substr(headerSize, length);
  if (f.masked) {
    // The mask key is the header's last four bytes, wherever the length field ended; XOR with it,
    // repeated every four bytes, restores the payload.
    std::string key = buffer_.substr(headerSize - 4, 4);
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  buffer_.erase(0, headerSize + length);
  return f;
}

Result<std::string> RawClient::readUntilClosed(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    Fill f = fill(deadline);
    // Hands over all that was buffered, including bytes from before this call, and leaves buffer_
    // empty.
    if (f == Fill::closed) return std::exchange(buffer_, std::string());
    if (f == Fill::timeout) return Error("the connection is still open; got " + std::to_string(buffer_.size()) + " bytes");
  }
}

// Bytes already buffered mean it isn't quiet, and so does a close; only a full period with the
// connection open and silent gives true.
bool RawClient::quietFor(milliseconds period) {
  if (!buffer_.empty()) return false;
  return fill(Clock::now() + period) == Fill::timeout;
}

void RawClient::abort() {
  // Lingering with zero seconds makes the close drop unsent data and send a reset instead of the
  // normal FIN.
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.reset();
}

}  // namespace quorvel::test
