#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "event_loop.h"
#include "wire/client_stream.h"

struct ssl_ctx_st;

namespace quorvel::bench {

class Connection;

// Why a connection ended.
enum class EndReason { connectFailed, tlsFailed, upgradeRefused, protocolError, closedByServer, eof, ioError, local };
const char* endReasonText(EndReason reason);

// Receives what happens on connections; every call comes from the loop's thread.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // The WebSocket handshake finished (or, in raw-TLS mode, the TLS handshake).
  virtual void onOpen(Connection& connection) = 0;
  // One whole data message; nowNs is the time its bytes were read.
  virtual void onMessage(Connection& connection, std::string_view payload, int64_t nowNs) = 0;
  // The connection is over and its descriptor closed; the object may be restarted
  // only after the current loop iteration (its events may still be in the batch).
  virtual void onEnd(Connection& connection, EndReason reason) = 0;
};

struct Target {
  sockaddr_in server{};
  std::string hostHeader;  // "127.0.0.1:7347"
  ssl_ctx_st* tls = nullptr;  // null = plain TCP
  bool rawTls = false;        // TLS handshake only, no WebSocket upgrade
};

// One client connection on the shared client stream (wire/client_stream.h) in the
// generator's epoll loop: non-blocking connect from a chosen source address, optional TLS,
// the WebSocket upgrade, then frames in both directions. Steady traffic allocates nothing:
// frames are appended to a buffer that keeps its capacity, received frames are handed on
// where they were read.
class Connection final : public Pollable, private wire::StreamHandler {
 public:
  Connection(EventLoop& loop, ConnectionHandler& handler) : loop_(loop), handler_(handler), stream_(*this) {}
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts connecting; `resource` is the request target ("/ws?room=r&alias=a"). A failure
  // to even start is reported through onEnd before this returns.
  void start(const Target& target, in_addr source, std::string resource, uint32_t id);
  // Queue one masked text frame (only while open).
  void sendText(std::string_view payload);
  // Queue a text frame and a close frame 1000 in one write, then wait for the server's
  // close reply or its end of stream.
  void sendTextAndClose(std::string_view payload);
  // Raw TLS mode: send close_notify and wait for the server to end the stream.
  void closeTls();
  // End now: close the descriptor without a callback.
  void abort();

  // Where the stream is (ended too when it could not even start).
  wire::Phase phase() const;
  uint32_t id() const { return id_; }
  int64_t startedNs() const { return startedNs_; }
  // errno (or 0) of the failure that ended the connection, for diagnostics.
  int lastError() const { return lastError_; }

  void onEvents(uint32_t events) override;

 private:
  void updateInterest();

  void onOpen(wire::ClientStream&) override { handler_.onOpen(*this); }
  void onRead(wire::ClientStream&, std::size_t) override;
  void onMessage(wire::ClientStream&, std::string_view payload) override { handler_.onMessage(*this, payload, readNs_); }
  void onEnd(wire::ClientStream&, const wire::Ending& ending) override;

  EventLoop& loop_;
  ConnectionHandler& handler_;
  wire::ClientStream stream_;
  bool failedToStart_ = false;
  int lastError_ = 0;
  uint32_t interest_ = 0;
  uint32_t id_ = 0;
  int64_t startedNs_ = 0;
  int64_t readNs_ = 0;  // when the bytes being read arrived
};

}  // namespace quorvel::bench
