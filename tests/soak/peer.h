#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "soak/event_loop.h"

struct ssl_st;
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

// One non-blocking client connection: connect from a chosen loopback address, optional
// TLS (OpenSSL), the WebSocket upgrade, then frames both ways. Faults are made with the
// byte-level calls (sendBytes, sendPastTls, reset, stopReading).
class Peer final : public Pollable {
 public:
  enum class State { idle, connecting, tlsHandshake, upgrading, open, ended };

  Peer(EventLoop& loop, PeerHandler& handler) : loop_(loop), handler_(handler) {}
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

  // Ends the connection now, without a callback: close() sends a FIN, reset() a RST.
  void abort();
  void reset();

  State state() const { return state_; }
  bool connected() const { return state_ == State::upgrading || state_ == State::open; }
  // Bytes queued but not yet taken by the kernel.
  std::size_t unsent() const { return out_.size() - outOffset_; }
  // The close frame the server sent (code absent for an empty one); set before onEnd.
  std::optional<std::uint16_t> closeCode() const { return closeCode_; }
  bool sawCloseFrame() const { return sawClose_; }
  // The status of a refused upgrade (429, 400...), 0 before one.
  int refusedStatus() const { return refusedStatus_; }
  std::uint64_t bytesReceived() const { return bytesReceived_; }

  void onEvents(std::uint32_t events) override;

 private:
  void end(EndReason reason);
  void release();
  void driveTls();
  void becomeConnected();
  void readSome();
  void consume(const char* data, std::size_t size);
  bool handleFrames(std::string_view& data);
  void flush();
  void updateInterest();

  EventLoop& loop_;
  PeerHandler& handler_;
  State state_ = State::idle;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  ssl_ctx_st* tlsContext_ = nullptr;
  bool webSocket_ = true;
  bool reading_ = true;
  bool sslWantsWrite_ = false;
  std::uint32_t interest_ = 0;
  std::string resource_;
  std::string out_;
  std::size_t outOffset_ = 0;
  std::string in_;       // unparsed bytes from earlier reads
  std::string message_;  // fragments of a message in progress
  std::optional<std::uint16_t> closeCode_;
  bool sawClose_ = false;
  int refusedStatus_ = 0;
  std::uint64_t bytesReceived_ = 0;
};

}  // namespace quorvel::soak
