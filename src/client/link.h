#pragma once
#include <netdb.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/upgrade_request.h"
#include "common/result.h"

namespace quorvel::net {
struct IoResult;
class Transport;
class TLSClientTransport;
}  // namespace quorvel::net
namespace quorvel::ws {
class MessageReader;
}

namespace quorvel::client {

// What happened on a link.
struct LinkEvent {
  enum class Kind {
    trustNeeded,  // text: the fingerprint of a server no trusted authority vouched for;
                  // call trust() or distrust()
    opened,       // in the room
    message,      // text: a received message, as sent by the server
    closed,       // text: why, as one line; the link is spent
  };
  Kind kind;
  std::string text;
  bool permanent = false;  // closed: trying again cannot help (trust refused, 403, 400)
  bool normal = false;     // closed: our own closing handshake finished
};

// One connection to the server, from the TCP connect through TLS and the WebSocket upgrade
// to the closing handshake: a state machine that never blocks, driven by the caller's poll
// loop. A certificate no trusted authority vouched for is the caller's to judge (see
// trust.h); nothing is sent to the server before it did.
class Link {
 public:
  struct Settings {
    JoinRequest join;
    bool tls = true;
    // From the start to the room: a server that answers nothing meanwhile, or keeps
    // talking without ever letting us in, is given up.
    std::chrono::steady_clock::duration joinLimit = std::chrono::seconds(10);
  };

  // Resolves the server's name and starts connecting. Fails when the name doesn't resolve.
  static Result<std::unique_ptr<Link>> start(Settings settings);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The descriptor and readiness to poll for; fd -1 when the link waits for nothing.
  pollfd pollRequest() const;
  // More may be waiting to be read (in the TLS layer, where poll() cannot see it): call
  // advance() again without waiting.
  bool readPending() const { return readPending_ && state_ != State::closed; }
  // When the link gives up unless it is in the room by then (advance() checks it).
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // Moves on as far as possible without blocking; call after poll() reported the
  // descriptor ready. New events are appended to `events`.
  void advance(std::vector<LinkEvent>& events);
  // The answers to trustNeeded: go on, described as `serverText`; or give up for good
  // with `reason`.
  void trust(std::string serverText, std::vector<LinkEvent>& events);
  void distrust(std::string reason, std::vector<LinkEvent>& events);

  bool isOpen() const { return state_ == State::open; }
  bool isClosed() const { return state_ == State::closed; }
  // Queues one text message; only while open.
  void send(std::string_view text);
  // Bytes queued and not yet accepted by the transport.
  std::size_t unsentBytes() const { return outbox_.size() - outboxSent_; }
  // Starts the closing handshake (status 1000) when open; otherwise just stops.
  void close(std::vector<LinkEvent>& events);
  // Ends the link at once, e.g. when the closing handshake takes too long.
  void abandon(std::vector<LinkEvent>& events, std::string reason);

  const std::string& serverText() const { return serverText_; }
  // Why the link is not open yet, for when it takes too long: the step it waits in.
  std::string stalledText() const;

 private:
  enum class State { connecting, tlsHandshake, awaitingTrust, upgrading, refused, open, closing, closed };

  explicit Link(Settings settings);
  bool connectNext();  // starts connecting to the next address; false when none is left
  void finish(std::vector<LinkEvent>& events, std::string reason, bool permanent = false, bool normal = false);
  void stepConnect(std::vector<LinkEvent>& events);
  void stepTLS(std::vector<LinkEvent>& events);
  void checkTrust(std::vector<LinkEvent>& events);
  void startUpgrade();
  void stepUpgrade(std::vector<LinkEvent>& events);
  void stepFrames(std::vector<LinkEvent>& events);
  void takeFrames(char* data, std::size_t size, std::vector<LinkEvent>& events);
  bool flush(std::vector<LinkEvent>& events);  // false once the link failed
  // Reads what is there into `inbox_`, at most up to `inboxLimit`; false once the link
  // failed or ended.
  bool readSome(std::vector<LinkEvent>& events, bool& ended);
  // Gives up with stalledText() once the deadline passed; true then.
  bool overdue(std::vector<LinkEvent>& events);
  std::string transportFailure() const;
  bool endedUnannounced(const net::IoResult& got) const;

  Settings settings_;
  State state_ = State::connecting;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses_;
  addrinfo* next_ = nullptr;
  std::string connectFailure_;
  int fd_ = -1;
  short wanted_ = 0;
  std::unique_ptr<net::Transport> transport_;
  net::TLSClientTransport* tls_ = nullptr;  // transport_ when it is TLS
  std::string fingerprint_;                 // awaiting trust
  std::string key_;                         // Sec-WebSocket-Key
  std::string inbox_;                       // the reply head and body
  std::string outbox_;
  std::size_t outboxSent_ = 0;
  bool pongQueued_ = false;    // a pong is in outbox_: later pings wait for it to go out
  bool readPending_ = false;  // the last read stopped at its bound with more data left
  int refusedStatus_ = 0;
  std::string refusedReason_;
  std::size_t refusedBodyEnd_ = 0;  // inbox_ size at which the refusal's body is complete
  std::unique_ptr<ws::MessageReader> reader_;
  std::string serverText_;  // how the server was reached: "TLS, verified", ...
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace quorvel::client
