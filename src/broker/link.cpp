/*
 * Keeps two connections to one Redis server, one for publishing and one for subscribing, and
 * treats them as a unit: losing either closes both and plans a reconnect. The public calls that
 * change channels or publications post onto the event loop, where that state lives. A publication
 * is held in a map first and written only when the link is up and its channel is both confirmed
 * and settled, so subscription answers, subscriber counts and reconnects each bring another try at
 * sending. Messages of other servers go to the handler. A generation number makes handlers of an
 * abandoned attempt do nothing.
 */
#include "broker/link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "broker/command.h"
#include "broker/reply.h"
#include "common/error.h"
#include "common/log.h"
#include "common/readiness.h"

namespace quorvel::broker {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Command = std::shared_ptr<const std::string>;

// The bytes are shared and immutable: a held publication and the queue writing it use one buffer,
// and a repeat after a reconnect needs no new formatting.
Command command(std::initializer_list<std::string_view> args) {
  auto out = std::make_shared<std::string>();
  appendCommand(*out, args);
  return out;
}

std::string reason(const boost::system::error_code& ec) {
  // End of file belongs to one of Asio's own categories, so its number would mean something else
  // if read as a system error below.
  if (ec == asio::error::eof) return "connection closed by redis";
  return systemReason(std::error_code(ec.value(), std::system_category()));
}

// One connection to Redis; a new one for every attempt, kept alive by its pending handlers.
struct Conn {
  explicit Conn(asio::io_context& loop) : socket(loop) {}
  tcp::socket socket;
  ReplyReader reader;
  std::vector<Command> outbox;    // waiting for the write in progress
  std::vector<Command> inflight;  // being written
  bool writing = false;
  std::array<char, 65536> buffer;
};

// An entry can outlive a reconnect. lose() clears its subscription state but keeps receivers and
// others, which the count after the outage is compared with.
struct Channel {
  int wanted = 0;            // rooms with local members (one at a time, but counted)
  std::size_t pending = 0;   // our publications not back yet
  bool subscribed = false;   // the last command sent for it was SUBSCRIBE
  int outstanding = 0;       // (un)subscriptions not confirmed yet
  bool confirmed = false;    // subscribed, and Redis said so: publications come back
  long long receivers = 0;   // subscribers our last publication reached (ourselves included)
  std::vector<std::array<unsigned char, 16>> others;  // servers heard from on it (a few)
  bool settled = true;       // publications may go: the other servers are subscribed again
  bool counting = false;     // a PUBSUB NUMSUB for it is on its way
};

// What the next reply on the publishing connection answers.
struct Expected {
  // Redis answers in the order it was asked, so each command on that connection needs one entry,
  // pushed in the same order; a missing one would shift the answers after it.
  enum class Kind { handshake, publication, count } kind;
  std::string channel;
};

// How many subscribers the channel had, as far as we can tell: the reach of our last
// publication, or ourselves and every other server we heard on it.
long long knownSubscribers(const Channel& c) {
  // The larger value also covers a channel we only listen on: two servers heard and no publication
  // of ours give 2 + 1 = 3. If our last publication reached 4, the result is 4.
  return std::max(c.receivers, static_cast<long long>(c.others.size()) + 1);
}

struct Publication {
  std::string channel;
  Command command;
  bool sent = false;
};

}  // namespace

struct Link::Impl {
  // The parameter has been moved from by the time display is built, hence this->address; this
  // relies on address being declared before display.
  Impl(asio::io_context& loop, Address address, LinkTiming timing)
      : loop(loop),
        address(std::move(address)),
        timing(timing),
        display(this->address.redacted()),
        resolver(loop),
        retryTimer(loop),
        outageTimer(loop),
        nextDelay(timing.firstRetry),
        random(std::random_device{}()) {}

  asio::io_context& loop;
  const Address address;
  const LinkTiming timing;
  const std::string display;  // never the password
  const std::array<unsigned char, 16> serverId = randomServerId();
  LinkHandler* handler = nullptr;
  tcp::resolver resolver;
  std::shared_ptr<Conn> pub, sub;
  asio::steady_timer retryTimer;
  asio::steady_timer outageTimer;
  std::uint64_t generation = 0;  // callbacks of an earlier attempt find it changed
  enum class State { connecting, handshaking, up, waiting } state = State::waiting;
  int connectedCount = 0;
  int pubHandshakeLeft = 0;
  int subHandshakeLeft = 0;
  bool everUp = false;
  bool outageLogged = false;
  bool outageArmed = false;
  std::chrono::milliseconds nextDelay;
  std::mt19937 random;
  std::unordered_map<std::string, Channel> channels;
  std::map<std::uint64_t, Publication> publications;  // in order of sequence
  std::deque<Expected> expected;  // on the publishing connection, in order
  asio::steady_timer settleTimer{loop};
  bool settleTimerArmed = false;
  std::chrono::steady_clock::time_point settleDeadline;

  // Handshaking counts too: commands queued then follow AUTH on the same connection, so Redis
  // handles them after the login.
  bool subWritable() const { return state == State::handshaking || state == State::up; }

  void connect() {
    state = State::connecting;
    const std::uint64_t gen = ++generation;
    pub = std::make_shared<Conn>(loop);
    sub = std::make_shared<Conn>(loop);
    connectedCount = 0;
    resolver.async_resolve(address.host, std::to_string(address.port),
                           [this, gen](const boost::system::error_code& ec, tcp::resolver::results_type results) {
      // lose() raises the generation too, so an operation it cancelled ends here instead of being
      // reported as a second failure.
      if (gen != generation) return;
      if (ec) return lose("resolving " + address.host + ": " + reason(ec));
      for (auto& conn : {pub, sub}) {
        // The handler keeps its connection alive: the operation uses the socket until then.
        asio::async_connect(conn->socket, results, [this, gen, conn](const boost::system::error_code& ec,
                                                                     const tcp::endpoint&) {
          if (gen != generation) return;
          if (ec) return lose(reason(ec));
          if (++connectedCount == 2) onConnected();
        });
      }
    });
  }

  void onConnected() {
    const std::uint64_t gen = generation;
    state = State::handshaking;
    boost::system::error_code ignored;
    pub->socket.set_option(tcp::no_delay(true), ignored);
    sub->socket.set_option(tcp::no_delay(true), ignored);
    pubHandshakeLeft = subHandshakeLeft = 0;
    // With a password and a database other than 0, the publishing side owes three replies and the
    // subscribing side two. The latter needs no SELECT, since Redis channels don't belong to a
    // database.
    for (auto* conn : {&pub, &sub}) {
      int& left = conn == &pub ? pubHandshakeLeft : subHandshakeLeft;
      if (!address.password.empty()) {
        send(*conn, address.user.empty() ? command({"AUTH", address.password})
                                         : command({"AUTH", address.user, address.password}));
        ++left;
      }
      if (conn == &pub && address.db != 0) {
        send(*conn, command({"SELECT", std::to_string(address.db)}));
        ++left;
      }
      // The reply to PING, after the others, says the peer speaks Redis and let us in.
      send(*conn, command({"PING"}));
      ++left;
    }
    // In place before reading starts; otherwise onPublisherReply() would take the first answer for
    // one nobody asked for.
    expected.assign(static_cast<std::size_t>(pubHandshakeLeft), Expected{Expected::Kind::handshake, {}});
    // These have to follow PING: in RESP2 a connection with subscriptions answers PING with an
    // array, which onSubscriberReply() doesn't count towards the handshake.
    for (auto& [name, channel] : channels) subscribe(name, channel);
    read(pub, false, gen);
    read(sub, true, gen);
  }

  // Runs after each handshake reply and each confirmed subscription. The link is up only when both
  // handshakes are done and no channel has an answer outstanding, so held publications aren't
  // written while our own subscriptions are still missing.
  void checkUp() {
    if (state != State::handshaking || pubHandshakeLeft > 0 || subHandshakeLeft > 0) return;
    for (auto& [name, channel] : channels)
      if (channel.outstanding > 0) return;
    state = State::up;
    nextDelay = timing.firstRetry;
    outageTimer.cancel();
    outageArmed = false;
    if (everUp)
      log::line("redis: " + display + " is back; " + std::to_string(channels.size()) + " rooms subscribed again");
    else
      log::line("redis: connected to " + display);
    everUp = true;
    outageLogged = false;
    // With a longest retry of 5 s, a channel still short of subscribers is released by the first
    // count answered 6 s or more from now.
    settleDeadline = std::chrono::steady_clock::now() + timing.longestRetry + std::chrono::seconds(1);
    countSubscribers();
    for (auto& [sequence, publication] : publications) sendIfReady(publication);
    readiness().brokerReachable.store(true, std::memory_order_relaxed);
  }

  // After an outage the other servers come back at their own pace (their retries are
  // jittered): a channel's publications wait until it has as many subscribers as our last
  // publication reached, or until every server had time to return, so that members who stayed
  // miss nothing.
  void countSubscribers() {
    for (auto& [name, channel] : channels) {
      if (channel.settled || channel.counting) continue;
      channel.counting = true;
      expected.push_back(Expected{Expected::Kind::count, name});
      send(pub, command({"PUBSUB", "NUMSUB", name}));
    }
  }

  // Decides whether a channel's held publications may go. If 3 subscribers were known and Redis
  // now counts 2, the channel stays unsettled and is asked about again; at 3, or past the
  // deadline, its publications are sent.
  void onCount(const std::string& name, long long subscribers) {
    auto it = channels.find(name);
    if (it == channels.end()) return;
    Channel& channel = it->second;
    channel.counting = false;
    if (channel.settled) return;
    if (subscribers >= knownSubscribers(channel) || std::chrono::steady_clock::now() >= settleDeadline) {
      channel.settled = true;
      for (auto& [sequence, publication] : publications)
        if (publication.channel == name) sendIfReady(publication);
      return;
    }
    // One timer serves all channels: when it fires, countSubscribers() asks again about those
    // still unsettled.
    if (settleTimerArmed) return;
    settleTimerArmed = true;
    settleTimer.expires_after(std::chrono::milliseconds(50));
    settleTimer.async_wait([this, gen = generation](const boost::system::error_code&) {
      settleTimerArmed = false;
      if (gen == generation && state == State::up) countSubscribers();
    });
  }

  // Failed attempts and broken connections both end here. Both sockets are dropped, what depended
  // on them is reset and the retry is armed; channels still needed and held publications stay for
  // the next connection.
  void lose(const std::string& why) {
    if (state == State::waiting) return;
    ++generation;
    readiness().brokerReachable.store(false, std::memory_order_relaxed);
    boost::system::error_code ignored;
    resolver.cancel();
    for (auto& conn : {pub, sub})
      if (conn) conn->socket.close(ignored);
    pub.reset();
    sub.reset();
    if (!outageLogged) {
      // Needs the old state, so it comes before the change to waiting. outageLogged then keeps
      // further failed attempts quiet until checkUp() clears it.
      if (state == State::up)
        log::line("redis: lost " + display + ": " + why + "; holding messages and reconnecting");
      else
        log::line("redis: can't reach " + display + ": " + why + "; retrying");
      outageLogged = true;
    }
    state = State::waiting;
    expected.clear();
    for (auto it = channels.begin(); it != channels.end();) {
      it->second.subscribed = it->second.confirmed = it->second.counting = false;
      it->second.outstanding = 0;
      // A channel with no other known subscriber has nobody to wait for; the others must be
      // counted again after the reconnect.
      it->second.settled = knownSubscribers(it->second) <= 1;
      if (it->second.wanted == 0 && it->second.pending == 0) it = channels.erase(it);
      else ++it;
    }
    // A publication already written but still held goes out again too: the connection may have
    // failed before Redis took it.
    for (auto& [sequence, publication] : publications) publication.sent = false;
    // Armed at the first loss and left running through failed attempts, so the limit measures the
    // whole outage, not the latest try.
    if (!outageArmed) {
      outageArmed = true;
      outageTimer.expires_after(timing.outageLimit);
      outageTimer.async_wait([this](const boost::system::error_code& ec) {
        // The state is tested as well, because cancel() can't recall a handler that is already
        // queued.
        if (!ec && state != State::up) onOutageLimit();
      });
    }
    // Full jitter over the upper half keeps servers that lost Redis together from returning
    // in step.
    auto delay = nextDelay;
    // A nextDelay of 800 ms gives a wait of 400 to 800 ms; the next is drawn from the upper half
    // of 1600 ms, or of longestRetry if that is less.
    std::uniform_int_distribution<long> spread(delay.count() / 2, delay.count());
    nextDelay = std::min(nextDelay * 2, timing.longestRetry);
    retryTimer.expires_after(std::chrono::milliseconds(spread(random)));
    retryTimer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) connect();
    });
  }

  void onOutageLimit() {
    handler->onOutageLimit();
    // Moved out first, so the loop runs over a fixed set and the member is already empty when
    // onDropped() is called.
    auto dropped = std::move(publications);
    publications.clear();
    for (auto& [sequence, publication] : dropped) {
      auto it = channels.find(publication.channel);
      if (it != channels.end()) --it->second.pending;
      handler->onDropped(sequence);
    }
    for (auto& [sequence, publication] : dropped) tidy(publication.channel);
  }

  void send(const std::shared_ptr<Conn>& conn, Command cmd) {
    conn->outbox.push_back(std::move(cmd));
    if (!conn->writing) write(conn);
  }

  // Only one async_write may run on a socket at a time, so commands that arrive meanwhile collect
  // in outbox and leave together in the next write. inflight has to keep the bytes alive until the
  // handler runs.
  void write(std::shared_ptr<Conn> conn) {
    conn->writing = true;
    conn->inflight.swap(conn->outbox);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(conn->inflight.size());
    for (auto& c : conn->inflight) buffers.push_back(asio::buffer(*c));
    const std::uint64_t gen = generation;
    asio::async_write(conn->socket, buffers, [this, conn, gen](const boost::system::error_code& ec, std::size_t) {
      conn->writing = false;
      conn->inflight.clear();
      if (gen != generation) return;
      if (ec) return lose(reason(ec));
      if (!conn->outbox.empty()) write(conn);
    });
  }

  // gen is handed on from onConnected(), not read afresh, so a chain of reads ends with its own
  // attempt.
  void read(std::shared_ptr<Conn> conn, bool subscriber, std::uint64_t gen) {
    conn->socket.async_read_some(asio::buffer(conn->buffer), [this, conn, subscriber, gen](
                                                                 const boost::system::error_code& ec, std::size_t n) {
      if (gen != generation) return;
      if (ec) return lose(reason(ec));
      if (auto fed = conn->reader.feed(std::string_view(conn->buffer.data(), n)); !fed) return lose(fed.error().message());
      for (;;) {
        auto reply = conn->reader.next();
        if (!reply) return lose(reply.error().message());
        if (!*reply) break;
        if (subscriber) onSubscriberReply(**reply);
        else onPublisherReply(**reply);
        // Handling a reply can call lose(); replies left in the reader then belong to a dropped
        // connection.
        if (gen != generation) return;
      }
      read(conn, subscriber, gen);
    });
  }

  void onPublisherReply(const Reply& reply) {
    // An error to any command gives up both connections, be it a refused login or a refused
    // PUBLISH.
    if (reply.kind == Reply::Kind::error) return lose("redis answered: " + reply.text);
    if (expected.empty()) return lose("redis: a reply nobody asked for");
    Expected what = std::move(expected.front());
    expected.pop_front();
    switch (what.kind) {
      case Expected::Kind::handshake:
        --pubHandshakeLeft;
        checkUp();
        break;
      case Expected::Kind::publication:
        // PUBLISH answers with the number of subscribers it reached, which knownSubscribers() uses
        // after a loss.
        if (auto it = channels.find(what.channel); it != channels.end() && reply.kind == Reply::Kind::integer)
          it->second.receivers = reply.integer;
        break;
      case Expected::Kind::count:
        if (reply.isArray(2) && reply.elements[1].kind == Reply::Kind::integer)
          onCount(what.channel, reply.elements[1].integer);
        break;
    }
  }

  void onSubscriberReply(Reply& reply) {
    if (reply.kind == Reply::Kind::error) return lose("redis answered: " + reply.text);
    if (reply.kind != Reply::Kind::array) {
      // Plain replies here answer AUTH and PING; messages and subscription answers come as arrays.
      if (subHandshakeLeft > 0) {
        --subHandshakeLeft;
        checkUp();
      }
      return;
    }
    const std::string* kind = reply.stringAt(0);
    const std::string* channelName = reply.stringAt(1);
    if (!kind || !channelName || reply.elements.size() != 3) return;
    if (*kind == "message") {
      if (reply.elements[2].kind != Reply::Kind::string) return;
      onChannelMessage(*channelName, std::move(reply.elements[2].text));
    } else if (*kind == "subscribe" || *kind == "unsubscribe") {
      auto it = channels.find(*channelName);
      if (it == channels.end()) return;
      Channel& channel = it->second;
      if (channel.outstanding > 0) --channel.outstanding;
      // Only the last answer counts. A quick want, unwant, want writes SUBSCRIBE, UNSUBSCRIBE,
      // SUBSCRIBE: outstanding is 3, the first answer leaves 2, and the channel is confirmed at
      // the third.
      if (channel.outstanding == 0 && channel.subscribed && !channel.confirmed) {
        channel.confirmed = true;
        if (state == State::up)
          for (auto& [sequence, publication] : publications)
            if (publication.channel == *channelName) sendIfReady(publication);
        checkUp();
      }
      tidy(*channelName);
    }
  }

  void onChannelMessage(const std::string& channelName, std::string message) {
    auto opened = openEnvelope(message);
    if (!opened) return;
    if (opened->origin.server != serverId) {
      if (auto c = channels.find(channelName); c != channels.end()) {
        auto& others = c->second.others;
        // Past 64 servers no more are noted, which bounds the search; the known number can still
        // be higher through receivers.
        if (others.size() < 64 && std::find(others.begin(), others.end(), opened->origin.server) == others.end())
          others.push_back(opened->origin.server);
      }
      return handler->onMessage(channelName, std::move(message), opened->bodyOffset);
    }
    auto it = publications.find(opened->origin.sequence);
    if (it == publications.end()) return;  // sent twice across a reconnect: once is enough
    std::string channel = std::move(it->second.channel);
    publications.erase(it);
    if (auto c = channels.find(channel); c != channels.end()) --c->second.pending;
    handler->onEcho(opened->origin.sequence);
    tidy(channel);
  }

  // Called from each place that may have removed an obstacle, so repeated calls must do no harm:
  // sent stops a second write on the same connection.
  void sendIfReady(Publication& publication) {
    if (publication.sent || state != State::up) return;
    auto it = channels.find(publication.channel);
    if (it == channels.end() || !it->second.confirmed || !it->second.settled) return;
    publication.sent = true;
    expected.push_back(Expected{Expected::Kind::publication, publication.channel});
    send(pub, publication.command);
  }

  // Does nothing while disconnected; onConnected() subscribes the channels in the map later.
  void subscribe(const std::string& name, Channel& channel) {
    if (channel.subscribed || !subWritable()) return;
    channel.subscribed = true;
    channel.confirmed = false;
    ++channel.outstanding;
    send(sub, command({"SUBSCRIBE", name}));
  }

  // Unsubscribes a channel nobody needs any more, and forgets it once Redis agreed.
  void tidy(const std::string& name) {
    auto it = channels.find(name);
    if (it == channels.end()) return;
    Channel& channel = it->second;
    if (channel.wanted > 0 || channel.pending > 0) return;
    if (channel.subscribed && subWritable()) {
      channel.subscribed = channel.confirmed = false;
      ++channel.outstanding;
      send(sub, command({"UNSUBSCRIBE", name}));
    }
    // The entry stays while an answer is outstanding: a SUBSCRIBE sent meanwhile needs the count
    // to tell older answers from its own.
    if (!channel.subscribed && channel.outstanding == 0) channels.erase(it);
  }
};

Link::Link(asio::io_context& loop, Address address, LinkTiming timing)
    : impl_(std::make_unique<Impl>(loop, std::move(address), timing)) {
  // Until Redis answers, this server can't relay anything.
  readiness().brokerReachable.store(false, std::memory_order_relaxed);
}

Link::~Link() = default;

// Must be called before start(): the pointer is used without a null test, and it is set directly,
// not through the loop.
void Link::setHandler(LinkHandler* handler) { impl_->handler = handler; }

void Link::start() {
  // The lambda holds a plain pointer, so the Link has to outlive the handlers the loop still runs
  // for it.
  asio::post(impl_->loop, [impl = impl_.get()] { impl->connect(); });
}

void Link::want(std::string channel) {
  asio::post(impl_->loop, [impl = impl_.get(), name = std::move(channel)] {
    Channel& c = impl->channels[name];
    if (++c.wanted == 1) impl->subscribe(name, c);
  });
}

void Link::unwant(std::string channel) {
  asio::post(impl_->loop, [impl = impl_.get(), name = std::move(channel)] {
    auto it = impl->channels.find(name);
    if (it == impl->channels.end()) return;
    // Each call must match an earlier want(). The count isn't checked, and from below zero the
    // next want() wouldn't reach 1 and subscribe.
    --it->second.wanted;
    impl->tidy(name);
  });
}

void Link::publish(std::uint64_t sequence, std::string channel, std::string_view frame) {
  // Built before posting, because frame is only a view and may be gone when the lambda runs.
  std::string body = envelopeHeader(Origin{impl_->serverId, sequence});
  body.append(frame);
  Command cmd = command({"PUBLISH", channel, body});
  asio::post(impl_->loop, [impl = impl_.get(), sequence, name = std::move(channel), cmd = std::move(cmd)]() mutable {
    Channel& c = impl->channels[name];
    // A pending publication keeps the channel subscribed even when no room here wants it.
    ++c.pending;
    impl->subscribe(name, c);
    // A sequence must not be reused while it is held: emplace would keep the first publication,
    // though pending has counted both.
    auto [it, inserted] = impl->publications.emplace(sequence, Publication{name, std::move(cmd)});
    impl->sendIfReady(it->second);
  });
}

}  // namespace quorvel::broker
