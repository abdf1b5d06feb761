#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::test {

// What one read on a WsClient gave.
struct WsEvent {
  enum class Kind {
    message,  // a whole data message
    timeout,  // nothing within the time given; the read stays pending for the next call
    closed,   // the server's close frame arrived (closeCode, closeReason)
    ended,    // the connection ended without a close frame, or failed (error)
  };
  Kind kind = Kind::timeout;
  bool text = false;
  std::string data;
  int closeCode = 0;
  std::string closeReason;
  std::string error;
};

// An independent WebSocket client: Boost.Beast's client stream over TCP,
// used from one thread at a time. Beast answers pings and close frames itself.
class WsClient {
 public:
  // Connects to 127.0.0.1:port and performs the handshake for target (such as
  // "/ws?room=dev&alias=ann"). Fails on a refused handshake, naming the status.
  static Result<std::unique_ptr<WsClient>> connect(std::uint16_t port, std::string_view target,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends one message. With auto-fragmentation on (the default) Beast splits a
  // long message into 4 KiB frames; off, every message is one frame.
  Result<void> sendText(std::string_view payload, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Result<void> sendBinary(std::string_view payload, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void setAutoFragment(bool on);

  // The next message, or what ended the wait.
  WsEvent read(std::chrono::milliseconds timeout);

  // Starts the closing handshake with 1000 and waits for the server's echo.
  Result<void> close(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::test
