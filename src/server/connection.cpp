#include "server/connection.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <string>

#include "common/counters.h"
#include "common/limits.h"
#include "common/log.h"
#include "http/reply.h"
#include "http/request_parser.h"
#include "http/target.h"
#include "net/tls_transport.h"
#include "relay/handler.h"
#include "server/client_address.h"
#include "server/close_log.h"

namespace quorvel::server {

using namespace http;

namespace {

constexpr std::size_t readChunk = limits::headReadBytes;
using limits::lingerLimit;

char* threadReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[readChunk]);
  return buffer.get();
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads more of a request head into `buffered`, which stays below limits::maxHeadBytes when
// incomplete. A head that outgrows one read gets a buffer for the longest head at once: one
// allocation of one size, charged whole, rather than a string of ever larger ones, whose
// freed predecessors fragment the heap into more than was ever charged. Its untouched pages
// cost nothing until a head fills them.
boost::asio::awaitable<net::IoResult> readHeadPart(net::Stream& stream, std::string& buffered) {
  const std::size_t size = buffered.size();
  char* chunk = threadReadBuffer();
  net::IoResult r = co_await stream.readSome(chunk, std::min(readChunk, limits::maxHeadBytes - size));
  if (r.status != net::IoStatus::ok) co_return r;
  if (buffered.capacity() < size + r.bytes && size + r.bytes > readChunk) {
    // reserve() on a string that has a buffer may round up; a new string gets what it asks.
    std::string whole;
    whole.reserve(limits::maxHeadBytes);
    whole.append(buffered);
    buffered.swap(whole);
  }
  buffered.append(chunk, r.bytes);
  co_return r;
}

// What a connection is charged for holding a head buffer of `capacity`: one read's worth is
// part of connectionCharge, so ordinary heads cost the budget's lock nothing.
std::size_t chargeFor(std::size_t capacity) { return connectionCharge + (capacity > readChunk ? capacity : 0); }

std::string lifetimeText() {
  return "not upgraded within " + std::to_string(limits::unfinishedLifetime.count()) + "s";
}

bool byTimeLimit(CloseReason reason) { return reason == CloseReason::deadline || reason == CloseReason::lifetime; }

std::string closeText(CloseReason reason) {
  if (reason == CloseReason::deadline) return "i/o timeout";
  if (reason == CloseReason::lifetime) return lifetimeText();
  if (reason == CloseReason::stopping) return "closed: the server is stopping";
  return "closed: unfinished connections hold too much memory";
}

// When the task ends with the connection closed by a time limit, one (rate-limited) log line
// names it, unless a line was written already.
struct TimeLimitCloseLog {
  const Unfinished::Ticket& ticket;
  const std::unique_ptr<net::Stream>& stream;  // empty once the relay has taken it over
  bool logged = false;
  ~TimeLimitCloseLog() {
    const CloseReason reason = ticket.closeReason();
    if (logged || !stream || !byTimeLimit(reason)) return;
    logTimeLimitClose("http: closed unfinished connection from " + stream->remoteAddress() + ": " + closeText(reason));
  }
};

// Clears the slot when the task ends, so that a close arriving later finds nothing.
struct SlotGuard {
  std::shared_ptr<StreamSlot> slot;
  ~SlotGuard() { slot->stream = nullptr; }
};

Reply redirectReply(const RequestHead& request, const std::string& location) {
  Reply r;
  r.status = 307;
  r.headers.emplace_back("Location", location);
  if (request.method == "GET" || request.method == "HEAD")
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  if (request.method == "GET") r.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
  return r;
}

}  // namespace

Unfinished::Closer closeOnLoop(std::shared_ptr<StreamSlot> slot) {
  return [slot = std::move(slot)] {
    boost::asio::post(*slot->loop, [slot] {
      // After the relay took the stream over, the task's pointer is empty: nothing to close.
      if (slot->stream != nullptr && *slot->stream) (*slot->stream)->close();
    });
  };
}

boost::asio::awaitable<void> serveConnection(net::Socket socket, boost::asio::ip::tcp::endpoint peer, relay::Relay& relay,
                                             ssl_ctx_st* tls, Unfinished::Ticket ticket,
                                             std::shared_ptr<StreamSlot> slot, const TrustedProxies* trusted) {
  auto stream = std::make_unique<net::Stream>(std::move(socket), peer, nullptr);
  if (tls == nullptr) stream->countAsOpen(counters::plainOpened, counters::plainClosed);
  else stream->countAsOpen(counters::tlsOpened, counters::tlsClosed);
  slot->stream = &stream;
  SlotGuard forget{slot};
  TimeLimitCloseLog closeLog{ticket, stream};
  if (ticket.closeReason() != CloseReason::none) co_return;  // asked to close before it started
  std::string buffered;
  // The address the connection's requests come from: the peer's, or the one its PROXY
  // header names. Without a PROXY header, X-Forwarded-For may name another per request; after
  // one (even one naming no address: the proxy's own connection) it is never believed, since
  // a layer-4 proxy passes the client's bytes untouched and cannot have written it.
  bool proxyHeaderRead = false;
  if (trusted != nullptr) {
    ProxyHeaderOutcome header = co_await readProxyHeader(*stream, tls != nullptr);
    switch (header.kind) {
      case ProxyHeaderOutcome::Kind::ended:
        co_return;
      case ProxyHeaderOutcome::Kind::malformed:
        log::line("http: bad PROXY header from " + stream->remoteAddress() + ": " + header.detail);
        // A plain connection is answered as any bad request; a TLS one has no channel yet.
        stream->setTransport(std::make_unique<net::PlainTransport>(stream->fd()));
        if (tls == nullptr && co_await stream->writeAll(malformedRequestReply())) {
          co_await stream->lingerAndClose(lingerLimit);
        } else {
          stream->close();
        }
        co_return;
      case ProxyHeaderOutcome::Kind::parsed:
        if (header.client) stream->setPeer(*header.client);
        proxyHeaderRead = true;
        break;
      case ProxyHeaderOutcome::Kind::absent:
        buffered = std::move(header.taken);
        break;
    }
  }
  if (tls == nullptr) {
    stream->setTransport(std::make_unique<net::PlainTransport>(stream->fd()));
  } else {
    auto transport = net::TLSTransport::create(tls, stream->fd());
    if (!transport) co_return;
    net::TLSTransport& session = *transport;
    stream->setTransport(std::move(transport));
    std::string failure = co_await net::acceptTLS(*stream, session);
    const CloseReason reason = ticket.closeReason();
    if (reason != CloseReason::none) failure = closeText(reason);
    if (!failure.empty()) {
      counters::add(counters::tlsHandshakeFailures);
      const std::string line = "http: TLS handshake error from " + stream->remoteAddress() + ": " + failure;
      if (byTimeLimit(reason)) logTimeLimitClose(line);
      else log::line(line);
      closeLog.logged = true;
      // Drain what the client sent, unencrypted, so a reply is not lost to a reset.
      stream->setTransport(std::make_unique<net::PlainTransport>(stream->fd()));
      co_await stream->lingerAndClose(lingerLimit);
      co_return;
    }
    ticket.charge(connectionCharge);  // OpenSSL's handshake state is gone
  }

  std::size_t charged = connectionCharge;
  for (bool first = true;; first = false) {
    // Each request head after the first has its own deadline, counted from the previous reply.
    if (!first) ticket.restartDeadline();
    // Read one request head.
    std::size_t scanned = 0;
    ParsedHead parsed = parseRequestHead(buffered, scanned);
    while (parsed.status == HeadStatus::incomplete) {
      net::IoResult r = co_await readHeadPart(*stream, buffered);
      if (r.status != net::IoStatus::ok) {
        // A peer that ended the connection (TLS: perhaps with its close_notify) gets ours.
        if (r.status == net::IoStatus::eof) stream->endAndClose();
        co_return;
      }
      if (chargeFor(buffered.capacity()) != charged) {
        charged = chargeFor(buffered.capacity());
        if (!ticket.charge(charged)) co_return;
      }
      parsed = parseRequestHead(buffered, scanned);
    }
    switch (parsed.status) {
      case HeadStatus::tooLarge:
        if (co_await stream->writeAll(headTooLargeReply())) co_await stream->lingerAndClose(lingerLimit);
        co_return;
      case HeadStatus::malformed: {
        std::string reply(malformedRequestReply());
        if (!parsed.detail.empty()) reply += ": " + parsed.detail;
        if (co_await stream->writeAll(reply)) co_await stream->lingerAndClose(lingerLimit);
        co_return;
      }
      case HeadStatus::badVersion:
        if (co_await stream->writeAll(unsupportedVersionReply())) co_await stream->lingerAndClose(lingerLimit);
        co_return;
      default:
        break;
    }
    RequestHead request = std::move(parsed.head);
    buffered.erase(0, parsed.length);
    if (trusted != nullptr && !proxyHeaderRead) {
      // An HTTP reverse proxy names each request's client; a request without the header
      // comes from the proxy itself.
      auto client = forwardedClient(request, *trusted);
      stream->setPeer(client && *client ? **client : peer);
      if (!client) {
        log::line("http: bad X-Forwarded-For from " + stream->remoteAddress() + ": " + client.error().message());
        if (co_await stream->writeAll(malformedRequestReply())) co_await stream->lingerAndClose(lingerLimit);
        co_return;
      }
    }
    if (buffered.empty() || buffered.capacity() > 2 * readChunk) {
      // Idle connections keep no buffer, and a large head's buffer goes with it.
      std::string(buffered).swap(buffered);
      if (chargeFor(buffered.capacity()) != charged) {
        charged = chargeFor(buffered.capacity());
        ticket.charge(charged);
      }
    }

    BodyKind body = bodyKind(request);
    if (body == BodyKind::malformed) {
      if (co_await stream->writeAll(malformedRequestReply())) co_await stream->lingerAndClose(lingerLimit);
      co_return;
    }
    // A body is never read: the connection ends after the reply, so the body can never be
    // taken for the next request.
    bool close = !keepAlive(request) || body == BodyKind::present;

    Route target = route(request.target);
    Reply reply;
    switch (target.kind) {
      case Route::Kind::relay: {
        bool goOn = co_await relay::handleWS(stream, request, target.rawQuery, buffered, close, relay);
        if (!stream) co_return;
        if (!goOn) {
          co_await stream->lingerAndClose(lingerLimit);
          co_return;
        }
        continue;
      }
      case Route::Kind::wholeServer:
        reply.status = 400;
        if (request.atLeast11()) close = true;
        break;
      case Route::Kind::bad:
        if (co_await stream->writeAll(malformedRequestReply())) co_await stream->lingerAndClose(lingerLimit);
        co_return;
      case Route::Kind::redirect:
        reply = redirectReply(request, target.location);
        break;
      case Route::Kind::notFound:
        reply = plainTextError(404, "404 page not found");
        break;
    }
    // A WebSocket client that named the wrong path was refused an upgrade all the same.
    if (reply.status >= 400 && request.has("Upgrade")) counters::addRefusal(reply.status);
    if (!co_await stream->writeAll(serialize(reply, request, close))) co_return;
    if (close) {
      co_await stream->lingerAndClose(lingerLimit);
      co_return;
    }
  }
}

}  // namespace quorvel::server
