#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "soak/event_loop.h"
#include "wire/client_stream.h"

struct ssl_ctx_st;

namespace quorvel::soak {

class Peer;

// Why a connection ended without our asking.
enum class EndReason { connectFailed, tlsFailed, refused, protocolError, closeFrame, eof, ioError };
const char* endReasonText(EndReason reason);

// Receives what happens on a peer; every call comes from the loop's thread. A peer that
// ended may be started again, but only from a timer (its stale events may still be in the
// loop's current batch).
class PeerHandler {
 public:
  virtual ~PeerHandler() = default;
  // WebSocket mode: the 101 arrived. Raw mode: connected (and the TLS handshake done).
  virtual void onOpen(Peer& peer) = 0;
  // One whole data message from the server.
  virtual void onMessage(Peer& /*peer*/, std::string_view /*payload*/) {}
  // The connection ended by itself (not by abort() or reset()); the descriptor is closed.
  virtual void onEnd(Peer& peer, EndReason reason) = 0;
};

// Where and how a peer connects.
struct PeerTarget {
  sockaddr_in server{};
  in_addr source{};             // the loopback address the connection comes from
  ssl_ctx_st* tls = nullptr;    // null: plain TCP
  bool webSocket = true;        // false: raw mode, no upgrade; bytes received are counted only
  int receiveBuffer = 0;        // SO_RCVBUF before connecting; 0 keeps the default
};

// One client connection on the shared client stream (wire/client_stream.h) in the soak's
// epoll loop: connect from a chosen loopback address, optional TLS, the WebSocket upgrade,
// then frames both ways. Faults are made with the byte-level calls (sendBytes, sendPastTls,
// reset, stopReading).
class Peer final : public Pollable, private wire::StreamHandler {
 public:
  Peer(EventLoop& loop, PeerHandler& handler) : loop_(loop), handler_(handler), stream_(*this) {}
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts connecting; `resource` is the request target ("/ws?room=r&alias=a"), unused in
  // raw mode. A failure to even start is reported through onEnd before this returns.
  void start(const PeerTarget& target, std::string resource);

  // Queues one masked client frame (only while open).
  void sendText(std::string_view payload);
  void sendClose(std::uint16_t code);
  // Queues bytes as they are (through TLS when there is TLS); allowed once connected.
  void sendBytes(std::string_view bytes);
  // Writes bytes to the TCP connection itself, past TLS (best effort).
  void sendPastTls(std::string_view bytes);
  // Stops or resumes reading: a stalled reader lets the server's writes pile up.
  void stopReading();
  void resumeReading();

  // Ends the connection now, without a callback: abort() sends a FIN, reset() a RST, and
  // stop() either.
  void abort();
  void reset();
  void stop(bool reset);

  // Where the stream is (ended too when it could not even start).
  wire::Phase phase() const;
  // After our close frame the peer stays open until the server's answer ends it.
  bool open() const { return phase() == wire::Phase::open || phase() == wire::Phase::closing; }
  bool connected() const { return open() || phase() == wire::Phase::upgrading || phase() == wire::Phase::refused; }
  // Bytes queued but not yet taken by the kernel.
  std::size_t unsent() const { return stream_.unsent(); }
  // The close frame the server sent (code absent for an empty one); set before onEnd.
  std::optional<std::uint16_t> closeCode() const { return closeCode_; }
  bool sawCloseFrame() const { return sawClose_; }
  // The status of a refused upgrade (429, 400...), 0 before one.
  int refusedStatus() const { return refusedStatus_; }
  std::uint64_t bytesReceived() const { return bytesReceived_; }

  void onEvents(std::uint32_t events) override;

 private:
  void end(EndReason reason);
  void updateInterest();

  void onOpen(wire::ClientStream&) override { handler_.onOpen(*this); }
  void onRead(wire::ClientStream&, std::size_t bytes) override { bytesReceived_ += bytes; }
  void onMessage(wire::ClientStream&, std::string_view payload) override { handler_.onMessage(*this, payload); }
  void onEnd(wire::ClientStream&, const wire::Ending& ending) override;

  EventLoop& loop_;
  PeerHandler& handler_;
  wire::ClientStream stream_;
  bool failedToStart_ = false;
  bool reading_ = true;
  std::uint32_t interest_ = 0;
  std::optional<std::uint16_t> closeCode_;
  bool sawClose_ = false;
  int refusedStatus_ = 0;
  std::uint64_t bytesReceived_ = 0;
};

}  // namespace quorvel::soak
