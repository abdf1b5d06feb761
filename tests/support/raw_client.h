#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "support/unique_fd.h"

namespace quorvel::test {

using std::chrono::milliseconds;
inline constexpr milliseconds kIoTimeout{5000};

// An HTTP response as it came off the wire.
struct HttpResponse {
  std::string head;  // status line and header lines, with the final empty line
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first value of a header, the name compared ASCII case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // The header names exactly as sent, in order.
  std::vector<std::string> headerNames() const;
};

// A WebSocket frame as the server sent it.
struct Frame {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

struct RawOptions {
  int receiveBuffer = 0;      // SO_RCVBUF set before connecting; 0 keeps the default
  std::string sourceAddress;  // local IPv4 address to bind before connecting; empty: any
};

// A blocking TCP client with timeouts, for hand-made HTTP requests and frames.
// Every read fails with an error on timeout, on end of stream and on a reset.
class RawClient {
 public:
  RawClient() = default;  // not connected; only to be assigned to
  // Connects to 127.0.0.1:port. Fails when the connection is refused.
  static Result<RawClient> connect(std::uint16_t port, const RawOptions& options = {});

  // Sends all bytes (MSG_NOSIGNAL). Fails on a broken connection or when the
  // peer doesn't take them within timeout.
  Result<void> send(std::string_view bytes, milliseconds timeout = kIoTimeout);

  // Reads one HTTP response. The body is read by Content-Length, chunked
  // coding, or to the end of the stream; a 1xx, 204 or 304 response has none.
  Result<HttpResponse> readResponse(milliseconds timeout = kIoTimeout);

  // Sends a WebSocket handshake for target and reads the 101 reply; fails with
  // the response head for any other answer.
  Result<HttpResponse> upgrade(std::string_view target, milliseconds timeout = kIoTimeout);

  // Reads one WebSocket frame.
  Result<Frame> readFrame(milliseconds timeout = kIoTimeout);

  // Reads exactly n bytes.
  Result<std::string> readExactly(std::size_t n, milliseconds timeout = kIoTimeout);

  // Reads and returns everything until the peer ends the stream (end of
  // stream or reset). Fails when the stream is still open after timeout.
  Result<std::string> readUntilClosed(milliseconds timeout = kIoTimeout);

  // True when no byte arrives and the stream stays open for the whole period.
  bool quietFor(milliseconds period);

  // Drops the connection with a reset (SO_LINGER 0, then close).
  void abort();

  int fd() const { return fd_.get(); }
  std::uint16_t localPort() const;

 private:
  explicit RawClient(UniqueFd fd) : fd_(std::move(fd)) {}
  enum class Fill { data, timeout, closed };
  // Appends whatever arrives within the deadline to buffer_.
  Fill fill(std::chrono::steady_clock::time_point deadline);
  Result<void> need(std::size_t n, std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace quorvel::test
