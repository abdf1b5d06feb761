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
#include "wire/client_stream.h"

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

// One connection to the server, from the name's addresses through TLS and the WebSocket
// upgrade to the closing handshake, on the shared client stream (wire/client_stream.h):
// never blocks, driven by the caller's poll loop. A certificate no trusted authority vouched
// for is the caller's to judge (see trust.h); nothing is sent to the server before it did.
class Link final : private wire::StreamHandler {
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
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The descriptor and readiness to poll for; fd -1 when the link waits for nothing.
  pollfd pollRequest() const;
  // More may be waiting to be read (in the TLS layer, where poll() cannot see it): call
  // advance() again without waiting.
  bool readPending() const { return !closed_ && stream_.readPending(); }
  // When the link gives up unless it is in the room by then (advance() checks it).
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // Moves on as far as possible without blocking; call after poll() reported the
  // descriptor ready. New events are appended to `events`.
  void advance(std::vector<LinkEvent>& events);
  // The answers to trustNeeded: go on, described as `serverText`; or give up for good
  // with `reason`.
  void trust(std::string serverText, std::vector<LinkEvent>& events);
  void distrust(std::string reason, std::vector<LinkEvent>& events);

  bool isOpen() const { return !closed_ && stream_.phase() == wire::Phase::open; }
  bool isClosed() const { return closed_; }
  // Queues one text message; only while open. A failure shows on the next advance().
  void send(std::string_view text);
  // Bytes queued and not yet accepted by the transport.
  std::size_t unsentBytes() const { return stream_.unsent(); }
  // Starts the closing handshake (status 1000) when open; otherwise just stops.
  void close(std::vector<LinkEvent>& events);
  // Ends the link at once, e.g. when the closing handshake takes too long.
  void abandon(std::vector<LinkEvent>& events, std::string reason);

  const std::string& serverText() const { return serverText_; }
  // Why the link is not open yet, for when it takes too long: the step it waits in.
  std::string stalledText() const;

 private:
  explicit Link(Settings settings);
  bool connectNext();  // starts connecting to the next address; false when none is left
  // Where the stream's events go: the caller's list during a call, else kept for the next.
  std::vector<LinkEvent>& events() { return events_ != nullptr ? *events_ : deferred_; }
  void finish(std::string reason, bool permanent = false, bool normal = false);
  bool overdue();  // gives up with stalledText() once the deadline passed; true then

  void onHeld(wire::ClientStream& stream) override;
  void onOpen(wire::ClientStream& stream) override;
  void onMessage(wire::ClientStream& stream, std::string_view payload) override;
  void onEnd(wire::ClientStream& stream, const wire::Ending& ending) override;
  std::string endingText(const wire::Ending& ending, bool& permanent, bool& normal) const;

  // Sets `events_` for the length of one call.
  struct Collecting {
    Collecting(Link& link, std::vector<LinkEvent>& events) : link_(link) { link_.events_ = &events; }
    ~Collecting() { link_.events_ = nullptr; }
    Link& link_;
  };

  Settings settings_;
  ssl_ctx_st* tlsContext_ = nullptr;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses_;
  addrinfo* next_ = nullptr;
  std::string connectFailure_;
  wire::ClientStream stream_;
  bool awaitingTrust_ = false;
  bool closed_ = false;
  std::vector<LinkEvent>* events_ = nullptr;
  std::vector<LinkEvent> deferred_;
  std::string serverText_;  // how the server was reached: "TLS, verified", ...
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace quorvel::client
