#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wire/frame_reader.h"
#include "ws/frame_codec.h"

struct ssl_ctx_st;

namespace quorvel::net {
struct IoResult;
class Transport;
class TLSClientTransport;
}  // namespace quorvel::net

namespace quorvel::wire {

class ClientStream;

// Where a stream is in its life.
enum class Phase { idle, connecting, tlsHandshake, held, upgrading, refused, open, closing, ended };

// How a stream goes, beyond the descriptor it starts from.
struct StreamSettings {
  // TLS with this context (null: plain TCP). The context is the caller's trust policy:
  // net::TLSClientTransport::verifyingContext() keeps the verdict for the caller to judge,
  // a benchmark's context may accept its own certificate.
  ssl_ctx_st* tls = nullptr;
  std::string serverName;     // TLS: sent as the server name and verified; "" for neither
  bool holdAfterTls = false;  // stop in `held` after the TLS handshake until proceed()
  bool webSocket = true;      // false: raw, open once connected; bytes read are only counted
  std::string target;         // the request target, "/ws?room=r&alias=a"
  std::string hostHeader;     // "127.0.0.1:7347"
  std::string key;            // Sec-WebSocket-Key; "" for a random one
  std::uint64_t messageLimit = 4 * 1024 * 1024;
  // Every frame is masked with a fresh random key unless a key is given here: a load
  // generator spares itself the random bytes, which the server cannot tell.
  std::optional<ws::MaskKey> fixedMask;
};

// How a stream ended.
struct Ending {
  enum class Kind {
    connectFailed,  // error
    tlsFailed,      // the TLS handshake failed: text
    badReply,       // the reply to the upgrade was no HTTP, or too long: text
    wrongAccept,    // the reply's Sec-WebSocket-Accept does not match our key
    refused,        // the upgrade was refused: status, reasonPhrase, body (at most refusalBodyLimit)
    protocolError,  // the server broke the framing: text
    closeFrame,     // the server's close frame: closeCode (after our own close: its answer)
    eof,            // the stream ended without a close frame (TLS without close_notify too)
    ioError,        // the system failed a read or write: error
    tlsError,       // the TLS layer failed a read or write: text
  };
  Kind kind = Kind::eof;
  Phase phase = Phase::idle;  // where the stream was when it ended
  int error = 0;
  std::string text;
  std::optional<std::uint16_t> closeCode;
  int status = 0;
  std::string reasonPhrase;
  std::string body;
};

// Receives what happens on a stream; calls come from inside the stream's own calls.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // holdAfterTls: the handshake is done; judge the certificate, then proceed() or abort().
  virtual void onHeld(ClientStream&) {}
  // In the room (raw: connected, and the TLS handshake done).
  virtual void onOpen(ClientStream&) = 0;
  // Bytes just read after the upgrade (raw: all bytes read), before their frames are handed on.
  virtual void onRead(ClientStream&, std::size_t) {}
  // One whole message; the view lasts for the call only.
  virtual void onMessage(ClientStream&, std::string_view) {}
  // The stream is over and its descriptor closed. The stream may be started again.
  virtual void onEnd(ClientStream&, const Ending&) = 0;
};

// One client connection as a non-blocking state machine: the connect, TLS, the WebSocket
// upgrade (its reply bounded as wire/handshake.h says), then masked frames out and the
// server's frames in, pings answered (one pong waits at a time, so a server that pings and
// never reads cannot make the queue grow), a close frame answered. It never waits and holds
// no clock: the caller polls the descriptor for what wantsRead()/wantsWrite() say and calls
// advance(); deadlines are the caller's.
class ClientStream final : private FrameSink {
 public:
  explicit ClientStream(StreamHandler& handler);
  ~ClientStream() override;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Takes `fd`, whose non-blocking connect has started (see dial.h), and goes on from there.
  void start(int fd, StreamSettings settings);
  // After readiness. `readable`/`writable` say what the descriptor reported (true when not
  // known: a read or write that finds nothing costs a system call, no more). Reads into
  // `buffer` at most `reads` times; more may then wait (readPending()).
  void advance(bool readable, bool writable, char* buffer, std::size_t size, int reads = 1);
  // Out of `held`: sends the upgrade request (raw: opens).
  void proceed();

  // Queue frames (only while open) and send what the socket takes now.
  void sendText(std::string_view payload);
  // Our closing handshake: the close frame, then the server's answer ends the stream.
  void sendClose(std::uint16_t code);
  void sendTextAndClose(std::string_view payload, std::uint16_t code);
  // Bytes as they are (through TLS when there is TLS), once connected.
  void sendBytes(std::string_view bytes);
  // Raw TLS: close_notify, then the server's end of stream ends the stream.
  void closeTls();
  // Ends now, without a callback: the descriptor is closed (hard: with a reset).
  void abort(bool hard = false);

  Phase phase() const { return phase_; }
  int fd() const { return fd_; }
  bool wantsRead() const;
  bool wantsWrite() const;
  // The last advance() stopped at its count of reads with more perhaps waiting, also
  // inside TLS where poll() cannot see it.
  bool readPending() const { return readPending_; }
  std::size_t unsent() const { return out_.size() - outSent_; }
  // The TLS layer, for the certificate and its verdict (null on plain TCP).
  const net::TLSClientTransport* tls() const { return tls_; }

 private:
  void beginTls();
  void stepTls();
  void connected();
  void flush();
  void readSome(char* buffer, std::size_t size, int reads);
  void takeReply(const char* data, std::size_t size);
  void endRefused();
  void finish(Ending ending);
  void endOnTransport(const net::IoResult& result);  // a read or write that failed or met the end
  ws::MaskKey mask() const;

  bool onMessage(std::string_view payload) override;
  bool onPing(std::string_view payload) override;
  void onClose(std::optional<std::uint16_t> code, std::string_view reason) override;
  void onFault(std::string_view fault) override;

  StreamHandler& handler_;
  StreamSettings settings_;
  Phase phase_ = Phase::idle;
  // Counts start()s: a handler that started the stream anew from a callback is noticed.
  std::uint64_t generation_ = 0;
  int fd_ = -1;
  std::unique_ptr<net::Transport> transport_;
  net::TLSClientTransport* tls_ = nullptr;  // transport_ when it is TLS
  bool tlsWantsWrite_ = false;              // the TLS layer waits for the socket to take bytes
  bool readPending_ = false;
  bool pongQueued_ = false;  // a pong is in out_: later pings are answered by it
  std::string out_;
  std::size_t outSent_ = 0;
  std::string reply_;  // the upgrade's reply head (and a refusal's body) so far
  std::string accept_;  // the Sec-WebSocket-Accept value the key asks for
  std::size_t refusalBodyEnd_ = 0;
  Ending refusal_;
  FrameReader frames_;
};

}  // namespace quorvel::wire
