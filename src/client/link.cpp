/*
 * Runs one WebSocket connection to a room's server, from the name lookup to its end, and turns
 * what happens into LinkEvents. start() looks the host up and dials; after that the caller polls
 * with pollRequest() and deadline() and calls advance(), which drives the stream, and the stream
 * calls back into onHeld(), onOpen(), onMessage() and onEnd(). A certificate that fails
 * verification parks the link until trust() or distrust() is called. Each way of ending goes
 * through finish(), so a link reports at most one closed event.
 */
#include "client/link.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "client/pacer.h"
#include "net/tls_client_transport.h"
#include "tlstrust/fingerprint.h"
#include "wire/dial.h"

namespace quorvel::client {
namespace {

// Received messages are the sender's alias, ": " and at most maxMessageBytes.
constexpr std::uint64_t readLimit = 2 * maxMessageBytes;
// With 16 reads a turn, one advance() takes in at most 1 MiB (16 times 64 KiB).
constexpr std::size_t readChunk = 64 * 1024;
// Reads in one advance(), so that a server that never stops sending cannot keep the
// caller's loop (and the person typing) waiting.
constexpr int readsPerTurn = 16;

using Clock = std::chrono::steady_clock;

std::string reasonOf(int err) { return systemReason(std::error_code(err, std::system_category())); }

}  // namespace

// The stream is given a reference to this link for its callbacks, so the link must stay at one
// address; start() creates it on the heap, and moving the unique_ptr does not move it.
Link::Link(Settings settings) : settings_(std::move(settings)), addresses_(nullptr, freeaddrinfo), stream_(*this) {}

Link::~Link() = default;

Result<std::unique_ptr<Link>> Link::start(Settings settings) {
  std::unique_ptr<Link> link(new Link(std::move(settings)));
  if (link->settings_.tls) {
    Result<ssl_ctx_st*> context = net::TLSClientTransport::verifyingContext();
    if (!context) return Error("TLS failure: " + context.error().message());
    link->tlsContext_ = *context;
  } else {
    // With TLS this text is set later, once the certificate has been verified or accepted.
    link->serverText_ = "plain ws://, not encrypted";
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const Address& server = link->settings_.join.server;
  const std::string port = std::to_string(server.port);
  // This call blocks until the lookup is done, unlike the later steps, which the poll loop drives.
  int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the cause is in errno; the other codes have their own text.
    return Error("cannot find " + server.host + ": " + (rc == EAI_SYSTEM ? reasonOf(errno) : gai_strerror(rc)));
  }
  // Set after the lookup, so a slow one uses up none of the limit. All addresses share this
  // deadline: with a limit of 10 s, a first address that takes 8 s to fail leaves 2 s for the
  // next.
  link->deadline_ = Clock::now() + link->settings_.joinLimit;
  // next_ points into this list, so the list has to stay alive while addresses remain to be tried.
  link->addresses_.reset(found);
  link->next_ = found;
  // False here means that no address could even be dialled; a connection that fails later is
  // handled in onEnd().
  if (!link->connectNext()) return Error("cannot connect to " + server.text() + ": " + link->connectFailure_);
  return link;
}

bool Link::connectNext() {
  while (next_ != nullptr) {
    addrinfo* candidate = next_;
    // Moves on before dialling, so that a later call from onEnd() continues with the following
    // address instead of repeating this one.
    next_ = next_->ai_next;
    const int fd = wire::dial(candidate->ai_addr, candidate->ai_addrlen);
    if (fd < 0) {
      // dial() returns a negated errno value on failure, hence the sign change.
      if (connectFailure_.empty()) connectFailure_ = reasonOf(-fd);
      continue;
    }
    wire::StreamSettings stream;
    stream.tls = tlsContext_;
    stream.serverName = settings_.join.server.host;
    stream.holdAfterTls = true;  // the certificate is judged before anything is sent
    stream.target = joinTarget(settings_.join);
    stream.hostHeader = settings_.join.server.text();
    stream.messageLimit = readLimit;
    stream_.start(fd, std::move(stream));
    // The attempt has begun, but the connection may still fail.
    return true;
  }
  return false;
}

pollfd Link::pollRequest() const {
  pollfd request{};
  request.fd = -1;
  // poll() ignores an entry whose descriptor is -1, so a parked or closed link cannot wake the
  // caller.
  if (closed_ || awaitingTrust_) return request;
  request.fd = stream_.fd();
  request.events = static_cast<short>((stream_.wantsRead() ? POLLIN : 0) | (stream_.wantsWrite() ? POLLOUT : 0));
  return request;
}

std::optional<Clock::time_point> Link::deadline() const {
  if (closed_ || awaitingTrust_) return std::nullopt;  // the person decides, or the link is done
  switch (stream_.phase()) {
    case wire::Phase::connecting:
    case wire::Phase::tlsHandshake:
    case wire::Phase::upgrading:
    case wire::Phase::refused:
      return deadline_;
    default:
      // The closing phase lands here too, so the wait for the server's answer to our close is not
      // timed by the link.
      return std::nullopt;  // in the room
  }
}

bool Link::overdue() {
  const std::optional<Clock::time_point> due = deadline();
  if (!due || Clock::now() < *due) return false;
  // The text depends on the stream's phase; as an argument it is made before finish() aborts the
  // stream.
  finish(stalledText());
  return true;
}

void Link::finish(std::string reason, bool permanent, bool normal) {
  if (closed_) return;
  // Set before the abort, so that an onEnd() arriving from here on is ignored and adds no second
  // closed event.
  closed_ = true;
  stream_.abort();
  LinkEvent event{LinkEvent::Kind::closed, std::move(reason)};
  event.permanent = permanent;
  event.normal = normal;
  events().push_back(std::move(event));
}

void Link::advance(std::vector<LinkEvent>& events) {
  Collecting collecting(*this, events);
  // Earlier events go out first, which keeps their order, and before the closed_ check, so that a
  // link that has already ended still delivers them.
  if (!deferred_.empty()) {
    for (LinkEvent& event : deferred_) events.push_back(std::move(event));
    deferred_.clear();
  }
  if (closed_ || overdue()) return;
  // Every read loop of the stream is bounded (the reply head, a refusal's body, the reads
  // per turn), so the deadline checked here holds however fast a server talks.
  char buffer[readChunk];
  stream_.advance(true, true, buffer, sizeof buffer, readsPerTurn);
}

void Link::onHeld(wire::ClientStream& stream) {
  const std::string unverified = stream.tls()->verificationFailure();
  // Needed even for a verified certificate: one that cannot be read ends the link in either case.
  Result<std::string> fingerprint = tlstrust::FingerprintOfDer(stream.tls()->peerCertificate());
  if (!fingerprint) {
    finish("the server at " + settings_.join.server.text() + " sent an unreadable certificate: " +
               fingerprint.error().message(),
           true);
    return;
  }
  if (unverified.empty()) {
    serverText_ = "TLS, certificate verified by a trusted authority";
    stream.proceed();
    return;
  }
  // Pinned or not, known or not: the caller decides; nothing is sent meanwhile.
  awaitingTrust_ = true;
  // From here until the answer, pollRequest() offers no descriptor and deadline() no time.
  events().push_back({LinkEvent::Kind::trustNeeded, *fingerprint});
}

void Link::trust(std::string serverText, std::vector<LinkEvent>& events) {
  if (!awaitingTrust_ || closed_) return;
  Collecting collecting(*this, events);
  awaitingTrust_ = false;
  serverText_ = std::move(serverText);
  // A fresh limit, because the person may have taken longer to decide than the old one allowed;
  // the next advance() would otherwise end the link as overdue.
  deadline_ = Clock::now() + settings_.joinLimit;
  stream_.proceed();
}

void Link::distrust(std::string reason, std::vector<LinkEvent>& events) {
  if (!awaitingTrust_ || closed_) return;
  Collecting collecting(*this, events);
  finish(std::move(reason), true);
}

void Link::onOpen(wire::ClientStream&) { events().push_back({LinkEvent::Kind::opened, {}}); }

void Link::onMessage(wire::ClientStream& stream, std::string_view payload) {
  // After our close, only the server's answer matters.
  if (stream.phase() == wire::Phase::open) events().push_back({LinkEvent::Kind::message, std::string(payload)});
}

void Link::onEnd(wire::ClientStream&, const wire::Ending& ending) {
  if (closed_) return;
  if (ending.kind == wire::Ending::Kind::connectFailed) {
    // A refusal does not replace an earlier reason, but other errors do: "timed out" then
    // "refused" keeps the timeout, while "refused" then "unreachable" reports unreachable.
    if (connectFailure_.empty() || ending.error != ECONNREFUSED) connectFailure_ = reasonOf(ending.error);
    // The next address is tried without an event. The descriptor changes, so the caller must ask
    // pollRequest() again before each poll().
    if (connectNext()) return;
    finish("cannot connect to " + settings_.join.server.text() + ": " + connectFailure_);
    return;
  }
  bool permanent = false;
  bool normal = false;
  // A statement of its own, because endingText() sets the two flags that finish() then takes by
  // value.
  std::string text = endingText(ending, permanent, normal);
  finish(std::move(text), permanent, normal);
}

std::string Link::endingText(const wire::Ending& ending, bool& permanent, bool& normal) const {
  using Kind = wire::Ending::Kind;
  const std::string server = settings_.join.server.text();
  // If our close went out first, the server's close frame or a plain end of the connection is the
  // expected answer and counts as normal.
  const bool ourClose = ending.phase == wire::Phase::closing;
  switch (ending.kind) {
    case Kind::connectFailed:
      return "cannot connect to " + server + ": " + reasonOf(ending.error);
    case Kind::tlsFailed:
      return "TLS failure with " + server + ": " + ending.text + " (is it a plain server? then use --no-tls)";
    case Kind::badReply:
      return "no WebSocket answer from " + server + ": " + ending.text +
             (settings_.tls ? "" : " (is it a TLS server? then leave out --no-tls)");
    case Kind::wrongAccept:
      permanent = true;
      return "the server's handshake reply does not match the request";
    case Kind::refused:
      // Other statuses, such as 503, leave the refusal as not permanent.
      permanent = ending.status == 403 || ending.status == 400 || ending.status == 404;
      return refusalText(ending.status, ending.reasonPhrase, ending.body);
    case Kind::protocolError:
      return "the server at " + server + " broke the protocol: " + ending.text;
    case Kind::closeFrame:
      if (ourClose) {
        normal = true;
        return "closed";
      }
      // A close frame without a code is passed on as 0, which keeps it apart from a connection
      // that ended with no close frame, passed on below as nullopt.
      return closeText(ending.closeCode.value_or(0));
    case Kind::eof:
      if (ourClose) {
        normal = true;
        return "closed";
      }
      if (ending.phase == wire::Phase::upgrading) return "the server closed the connection during the handshake";
      return closeText(std::nullopt);
    case Kind::ioError:
      return "the connection to " + server + " was lost: " + reasonOf(ending.error);
    case Kind::tlsError:
      return "the connection to " + server + " was lost: " + ending.text;
  }
  return "the connection to " + server + " ended";
}

void Link::send(std::string_view text) {
  // Text given while the link is not open is dropped without an event, so the caller has to check
  // first if it wants to keep it.
  if (!isOpen()) return;
  stream_.sendText(text);
}

void Link::close(std::vector<LinkEvent>& events) {
  Collecting collecting(*this, events);
  if (isOpen()) {
    // 1000 is WebSocket's code for a normal closure. The closed event comes later, through
    // onEnd(), once the server answers or hangs up.
    stream_.sendClose(1000);
    return;
  }
  // Before the room is reached there is nobody to answer, so the link ends at once and as normal.
  // A second close() while the first is still awaited does nothing.
  if (!closed_ && stream_.phase() != wire::Phase::closing) finish("closed before the connection was made", false, true);
}

std::string Link::stalledText() const {
  const std::string server = settings_.join.server.text();
  switch (stream_.phase()) {
    case wire::Phase::connecting:
      return "cannot connect to " + server + ": timed out";
    case wire::Phase::tlsHandshake:
      return "no TLS answer from " + server + " (is it a plain server? then use --no-tls)";
    case wire::Phase::upgrading:
    case wire::Phase::refused:
      return "no WebSocket answer from " + server;
    default:
      return "the connection to " + server + " timed out";
  }
}

// Ends the link at once, without waiting for the server as close() does on an open link; on a
// closed link it changes nothing.
void Link::abandon(std::vector<LinkEvent>& events, std::string reason) {
  Collecting collecting(*this, events);
  finish(std::move(reason));
}

}  // namespace quorvel::client
