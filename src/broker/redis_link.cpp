/*
 * Keeps one publishing and one subscribing Redis connection per shard and carries messages between
 * them and a LinkHandler. Calls from other threads are posted to the event loop, where
 * ChannelTable decides what to do and calls back through TableOutput, which Impl turns into Redis
 * commands. Replies go back to the table, matched by order on a publisher and by their kind on a
 * subscriber. A connection runs from connect() through onConnected() and handshakeStep() to
 * report(); lose() ends it and schedules the next attempt. In cluster mode, CLUSTER SLOTS and
 * MOVED answers decide which shard serves a slot and which shards stay connected.
 */
#include "broker/redis_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>

#include "broker/channel_table.h"
#include "broker/command.h"
#include "broker/envelope.h"
#include "broker/reply.h"
#include "common/counters.h"
#include "common/error.h"
#include "common/log.h"
#include "common/quote.h"

namespace quorvel::broker {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::string>;

// The command is fully encoded before this returns, so the views in `args` may point at
// temporaries. The shared result can then wait in an outbox until its write is done.
Bytes command(std::initializer_list<std::string_view> args) {
  auto out = std::make_shared<std::string>();
  appendCommand(*out, args);
  return out;
}

// End of file is an asio error outside the system category, so it gets its own text before the
// value is read as a system code.
std::string reason(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by redis";
  return systemReason(std::error_code(ec.value(), std::system_category()));
}

// One attempt at a connection; a new one for every attempt, kept alive by its pending handlers.
struct Socket {
  explicit Socket(asio::io_context& loop) : socket(loop) {}
  tcp::socket socket;
  // Holds a partly received reply between reads. It belongs to the attempt, so half a reply from a
  // lost connection can't run into the first reply of the next one.
  ReplyReader reader;
  std::vector<Bytes> outbox;    // waiting for the write in progress
  // The write's buffers point into these strings, so the list stays untouched until the write's
  // handler clears it. New commands go to `outbox` meanwhile.
  std::vector<Bytes> inflight;  // being written
  bool writing = false;
  std::array<char, 65536> buffer;
};

// What the next reply on a publishing connection answers.
struct Expected {
  // `mode` awaits INFO cluster and `topology` awaits CLUSTER SLOTS. `channel` is filled in for a
  // count and `publication` for a publication; the other kinds need neither.
  enum class Kind { handshake, mode, topology, ping, publication, count } kind;
  std::string channel;
  std::uint64_t publication = 0;
};

}  // namespace

// Apart from what stateMu guards, these members have no lock and no strand: they rely on one
// thread running the loop. The table and this struct call each other directly, so a call into the
// table can come back through the TableOutput methods before it returns.
struct RedisLink::Impl final : TableOutput {
  // One of a shard's two connections, across its attempts.
  struct Endpoint {
    Endpoint(Impl& link, std::size_t shard, Role role)
        : link(link), shard(shard), role(role), retryTimer(link.loop), tickTimer(link.loop),
          nextDelay(link.timing.firstRetry) {}
    Impl& link;
    const std::size_t shard;
    const Role role;
    std::shared_ptr<Socket> conn;
    std::uint64_t generation = 0;  // callbacks of an earlier attempt find it changed
    enum class State { waiting, connecting, handshaking, up } state = State::waiting;
    // Replies still missing before the connection counts as up.
    int handshakeLeft = 0;
    std::deque<Expected> expected;  // publishing connection: what its replies answer, in order
    bool reported = false;  // the table knows it is up
    bool pingOutstanding = false;
    Clock::time_point askedAt{};      // the PING (or the attempt) waiting for its answer
    Clock::time_point lastAnswer{};
    asio::steady_timer retryTimer;
    asio::steady_timer tickTimer;
    std::chrono::milliseconds nextDelay;
  };

  // One Redis master with its two connections. In single mode there is just shard 0; a cluster
  // adds one for each master address it names. Shard is reachable or not as a pair, so the outage
  // timer and log flags live here and not in Endpoint.
  struct Shard {
    Shard(Impl& link, std::size_t index, Address address)
        : publisher(link, index, Role::publisher), subscriber(link, index, Role::subscriber), outageTimer(link.loop),
          countTimer(link.loop) {
      setAddress(std::move(address));
    }
    void setAddress(Address a) {
      address = std::move(a);
      display = address.redacted();
      key = address.host + ":" + std::to_string(address.port);
    }
    Address address;
    std::string display;  // never the password
    std::string key;      // host:port
    bool retired = false;  // a cluster node that serves no slots now: not connected
    Endpoint publisher;
    Endpoint subscriber;
    asio::steady_timer outageTimer;
    asio::steady_timer countTimer;
    bool outageArmed = false;
    bool countArmed = false;
    bool everUp = false;
    // One log line per outage: both connections and each retry pass through lose(), and the flag
    // is cleared when the shard is reachable again.
    bool outageLogged = false;
  };

  Impl(asio::io_context& loop, std::vector<Address> seeds, LinkTiming timing)
      : loop(loop), timing(timing), seeds(std::move(seeds)), resolver(loop), topologyTimer(loop),
        random(std::random_device{}()), table(*this, randomServerId(), 1, timing.longestRetry + std::chrono::seconds(1)) {
    // `seeds` must hold at least one address. The parameter of that name has been moved from by
    // now, hence `this->`.
    shards.push_back(std::make_unique<Shard>(*this, 0, this->seeds.front()));
    shardUp.assign(1, false);
  }

  asio::io_context& loop;
  const LinkTiming timing;
  const std::vector<Address> seeds;
  std::size_t seedIndex = 0;
  // Found on the first connection: one Redis, or a cluster with sharded pub/sub.
  enum class Mode { unknown, single, cluster } mode = Mode::unknown;
  tcp::resolver resolver;
  asio::steady_timer topologyTimer;
  // A CLUSTER SLOTS is unanswered. It must be cleared on an answer, a refusal and a lost
  // connection alike, or refreshTopology() would not ask again.
  bool topologyAsked = false;
  // Empty until the first usable topology; report() and onTopology() take an empty table to mean
  // just that.
  std::vector<std::uint16_t> slots;  // cluster mode: the shard of every slot
  std::mt19937 random;
  LinkHandler* handler = nullptr;
  ChannelTable table;
  // Pending handlers hold references to endpoints and table calls use indexes, so shards sit
  // behind pointers and are retired instead of erased. Growing the vector then moves no Shard, and
  // an index keeps its meaning.
  std::vector<std::unique_ptr<Shard>> shards;
  // Callbacks given to want(), by channel, run once by confirmed() or discarded by unwant().
  std::unordered_map<std::string, std::vector<std::function<void()>>> waiters;
  Clock::time_point lastForeignLog{};

  // Read from any thread.
  mutable std::mutex stateMu;
  // What each shard's reachability was at the last announcement, by shard index. It must grow
  // along with `shards`, since sharedSlots may name a new index.
  std::vector<bool> shardUp;
  std::vector<std::uint16_t> sharedSlots;  // a copy of `slots`

  Endpoint& endpoint(std::size_t shard, Role role) {
    return role == Role::publisher ? shards[shard]->publisher : shards[shard]->subscriber;
  }

  // --- Connections ---------------------------------------------------------------------

  void connect(Endpoint& e) {
    e.state = Endpoint::State::connecting;
    // Not renewed until the first keepalive PING, so resolving, connecting and the handshake share
    // a single answerTimeout.
    e.askedAt = Clock::now();
    // Raised before anything is started, so handlers left from an earlier attempt return without
    // touching the new socket.
    const std::uint64_t gen = ++e.generation;
    e.conn = std::make_shared<Socket>(loop);
    const Address& address = shards[e.shard]->address;
    resolver.async_resolve(address.host, std::to_string(address.port),
                           [this, &e, gen](const boost::system::error_code& ec, tcp::resolver::results_type results) {
      if (gen != e.generation) return;
      if (ec) return lose(e, "resolving " + shards[e.shard]->address.host + ": " + reason(ec));
      // The handler keeps its connection alive: the operation uses the socket until then.
      asio::async_connect(e.conn->socket, results, [this, &e, gen, conn = e.conn](const boost::system::error_code& ec,
                                                                                  const tcp::endpoint&) {
        if (gen != e.generation) return;
        if (ec) return lose(e, reason(ec));
        onConnected(e);
      });
    });
    // The watch starts with the attempt itself, so a name lookup that doesn't answer is given up
    // as well.
    tick(e, gen);
  }

  void onConnected(Endpoint& e) {
    e.state = Endpoint::State::handshaking;
    boost::system::error_code ignored;
    e.conn->socket.set_option(tcp::no_delay(true), ignored);
    const Address& address = shards[e.shard]->address;
    e.handshakeLeft = 0;
    e.expected.clear();
    // The handshake is sent in one go, without waiting between commands. A first publisher with a
    // password and database 3 sends AUTH, SELECT, PING and INFO, so handshakeLeft is 4; its
    // subscriber sends AUTH and PING, so 2. AUTH must come first, because a server that wants a
    // password refuses the rest.
    if (!address.password.empty()) {
      send(e, address.user.empty() ? command({"AUTH", address.password})
                                   : command({"AUTH", address.user, address.password}));
      ++e.handshakeLeft;
    }
    if (e.role == Role::publisher && address.db != 0 && mode != Mode::cluster) {
      send(e, command({"SELECT", std::to_string(address.db)}));
      ++e.handshakeLeft;
    }
    // The reply to PING, after the others, says the peer speaks Redis and let us in.
    send(e, command({"PING"}));
    ++e.handshakeLeft;
    // One entry per command sent so far, in the order sent; INFO's entry follows with its own
    // kind. A subscriber's replies don't use this queue: they count down handshakeLeft alone.
    e.expected.assign(static_cast<std::size_t>(e.handshakeLeft), Expected{Expected::Kind::handshake, {}});
    if (mode == Mode::unknown && e.role == Role::publisher) {
      send(e, command({"INFO", "cluster"}));
      ++e.handshakeLeft;
      e.expected.push_back(Expected{Expected::Kind::mode, {}});
    }
    read(e, e.conn, e.generation);
  }

  // Counts one good reply of the handshake, and the last one turns the connection up. Outside the
  // handshake it changes nothing, because the state is tested before the count is lowered.
  void handshakeStep(Endpoint& e) {
    if (e.state != Endpoint::State::handshaking || --e.handshakeLeft > 0) return;
    e.state = Endpoint::State::up;
    // The delay is reset here and not on the TCP connect, so a server that accepts connections but
    // refuses the handshake is still retried more and more slowly.
    e.nextDelay = timing.firstRetry;
    e.lastAnswer = Clock::now();
    report(e);
  }

  // Tells the table an endpoint is up, once the mode (and in a cluster the slots) are known.
  void report(Endpoint& e) {
    if (e.reported || e.state != Endpoint::State::up || mode == Mode::unknown || shards[e.shard]->retired) return;
    if (mode == Mode::cluster && slots.empty()) return;
    // reportAll() runs again after every slot table taken over; this flag keeps the table from
    // being told twice about the same connection.
    e.reported = true;
    table.connectionUp(e.shard, e.role, Clock::now());
  }

  void reportAll() {
    for (auto& shard : shards) {
      report(shard->publisher);
      report(shard->subscriber);
    }
  }

  // --- Cluster topology --------------------------------------------------------------------

  void onMode(Endpoint& e, const Reply& reply) {
    if (mode != Mode::unknown) return handshakeStep(e);
    if (reply.kind == Reply::Kind::string && reply.text.find("cluster_enabled:1") != std::string::npos) {
      mode = Mode::cluster;
      // With the mode now cluster and no slots yet, report() holds this connection back.
      // onTopology() reports it, and any other that is up, once the slots are known.
      askTopology(e);
      return handshakeStep(e);
    }
    mode = Mode::single;
    handshakeStep(e);
    // The subscriber may have finished its handshake while the mode was unknown, and nothing else
    // would report it now.
    reportAll();
  }

  void askTopology(Endpoint& e) {
    topologyAsked = true;
    e.expected.push_back(Expected{Expected::Kind::topology, {}});
    send(e, command({"CLUSTER", "SLOTS"}));
  }

  // Asks any publishing connection that is up for the slots and their masters, that of
  // shard `first` if it is up.
  void refreshTopology(std::size_t first = SIZE_MAX) {
    // One question at a time: its answer holds the whole slot table, so a second one under way
    // would add nothing.
    if (mode != Mode::cluster || topologyAsked) return;
    if (first < shards.size() && !shards[first]->retired && shards[first]->publisher.state == Endpoint::State::up)
      return askTopology(shards[first]->publisher);
    for (auto& shard : shards)
      if (!shard->retired && shard->publisher.state == Endpoint::State::up) return askTopology(shard->publisher);
    for (auto& shard : shards)
      if (shard->publisher.state == Endpoint::State::up) return askTopology(shard->publisher);
  }

  void scheduleTopology() {
    bool anyDown = false;
    for (std::size_t i = 0; i < shards.size(); ++i)
      anyDown = anyDown || (!shards[i]->retired && !table.isReachable(i));
    // Asks more often while a serving shard is unreachable, since a failover may be giving its
    // slots to another master.
    topologyTimer.expires_after(anyDown ? limits::redisTopologyRetry : limits::redisTopologyEvery);
    topologyTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      refreshTopology();
      scheduleTopology();
    });
  }

  // Takes over a CLUSTER SLOTS answer in steps: work out the shard of each slot, connect or retire
  // shards to match, then hand the new table to ChannelTable and the other threads. Each range
  // reads [from, to, master, replicas...], with the master as [host, port, ...]; a malformed range
  // is skipped and the others still count.
  void onTopology(Endpoint& e, const Reply& reply) {
    topologyAsked = false;
    if (reply.kind != Reply::Kind::array || reply.elements.empty()) return;
    const bool first = slots.empty();
    // Starting from the current table is what leaves a slot without a master where it was. The
    // first time there is none, so such slots begin at shard 0.
    std::vector<std::uint16_t> next = first ? std::vector<std::uint16_t>(clusterSlots, 0) : slots;
    std::vector<std::size_t> served(shards.size(), 0);
    std::vector<bool> covered(clusterSlots, false);
    for (const Reply& range : reply.elements) {
      if (range.kind != Reply::Kind::array || range.elements.size() < 3) continue;
      const Reply& master = range.elements[2];
      if (range.elements[0].kind != Reply::Kind::integer || range.elements[1].kind != Reply::Kind::integer ||
          master.kind != Reply::Kind::array || master.elements.size() < 2 ||
          master.elements[1].kind != Reply::Kind::integer)
        continue;
      long long from = range.elements[0].integer, to = range.elements[1].integer;
      if (from < 0 || to >= static_cast<long long>(clusterSlots) || from > to) continue;
      const std::string* host = master.stringAt(0);
      // The first seed lends its user and password to every node, as the answer names just host
      // and port.
      Address address = seeds.front();
      // Redis may leave the host out or send "?" when a node doesn't know its own name; the node
      // that answered is then meant.
      address.host = host && !host->empty() && *host != "?" ? *host : shards[e.shard]->address.host;
      address.port = static_cast<std::uint16_t>(master.elements[1].integer);
      address.db = 0;
      std::size_t index = shardFor(address);
      // shardFor() may just have added a shard, and `served` is indexed by it below.
      if (served.size() < shards.size()) served.resize(shards.size(), 0);
      for (long long slot = from; slot <= to; ++slot) {
        next[static_cast<std::size_t>(slot)] = static_cast<std::uint16_t>(index);
        covered[static_cast<std::size_t>(slot)] = true;
      }
      // Both ends belong to the range: slots 0 to 5460 add 5461.
      served[index] += static_cast<std::size_t>(to - from + 1);
    }
    // Without one usable range the old table stays. Going on would tell nothing about which shards
    // still serve.
    if (std::find(covered.begin(), covered.end(), true) == covered.end()) return;
    // Slots no master serves now (a failover under way) stay where they were.
    for (std::size_t slot = 0; slot < clusterSlots; ++slot)
      if (!covered[slot] && next[slot] < served.size()) ++served[next[slot]];
    std::string masters;
    bool changed = first;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      Shard& shard = *shards[i];
      bool serves = served[i] > 0;
      // Already as it should be: serving and connected, or neither. Otherwise the shard changes
      // sides below. When a seed is configured under a name but the cluster announces another host
      // for the same node, the keys differ, so the seed's shard is retired and a new one
      // connected.
      if (serves == !shard.retired) {
        if (serves) masters += (masters.empty() ? "" : ", ") + shard.key;
        continue;
      }
      changed = true;
      if (serves) {
        shard.retired = false;
        masters += (masters.empty() ? "" : ", ") + shard.key;
        connect(shard.publisher);
        connect(shard.subscriber);
      } else {
        retire(i);
      }
    }
    if (changed) log::line("redis: cluster masters: " + masters);
    slots = std::move(next);
    // The table gets the slots before reportAll() announces connections, so it knows where
    // channels belong by the time a shard comes up.
    table.assignSlots(slots, shards.size(), Clock::now());
    {
      std::lock_guard lock(stateMu);
      sharedSlots = slots;
      shardUp.resize(shards.size(), false);
    }
    reportAll();
    // scheduleTopology() renews itself, so it is started once, with the first table.
    if (first) scheduleTopology();
    announceReachability();
  }

  // A refusal on `e` while the cluster changes. "MOVED <slot> <host>:<port>" names the
  // slot's master now: the slot's channels go there at once (its connections opened if it
  // is new), and the whole slot table is asked of that node, which knows the move. Other
  // refusals (ASK, CLUSTERDOWN, TRYAGAIN) wait for the slot table asked now.
  void onMoved(Endpoint& e, const std::string& text) {
    // Stays SIZE_MAX when no master was named, and refreshTopology() then asks whichever publisher
    // is up.
    std::size_t named = SIZE_MAX;
    if (text.starts_with("MOVED ") && slots.size() == clusterSlots) {
      // For "MOVED 3999 redis-b:6381" the space is at 10 and the colon at 18, so the slot is 3999,
      // the host is the 7 characters from 11, and the port is 6381. Taking the last colon keeps
      // hosts that contain colons whole.
      const std::size_t space = text.find(' ', 6), colon = text.rfind(':');
      const long slot = std::atol(text.c_str() + 6);
      const long port = colon == std::string::npos ? 0 : std::atol(text.c_str() + colon + 1);
      if (space != std::string::npos && colon != std::string::npos && colon > space && slot >= 0 &&
          slot < static_cast<long>(clusterSlots) && port > 0 && port < 65536) {
        Address address = seeds.front();
        std::string host = text.substr(space + 1, colon - space - 1);
        address.host = host.empty() || host == "?" ? shards[e.shard]->address.host : host;
        address.port = static_cast<std::uint16_t>(port);
        address.db = 0;
        named = shardFor(address);
        if (shards[named]->retired) {
          shards[named]->retired = false;
          connect(shards[named]->publisher);
          connect(shards[named]->subscriber);
        }
        // The slot is changed in both tables before the ChannelTable hears of it, so whatever it
        // asks for next, and callers on other threads, see the new shard.
        slots[static_cast<std::size_t>(slot)] = static_cast<std::uint16_t>(named);
        {
          std::lock_guard lock(stateMu);
          sharedSlots = slots;
          shardUp.resize(shards.size(), false);
        }
        table.moved(static_cast<std::uint16_t>(slot), named, Clock::now());
      }
    }
    refreshTopology(named);
  }

  // The shard of the master at `address`, new (and connecting) if unknown.
  std::size_t shardFor(const Address& address) {
    // Shards are matched by this text alone; no name is resolved to find two spellings of one
    // node.
    const std::string key = address.host + ":" + std::to_string(address.port);
    for (std::size_t i = 0; i < shards.size(); ++i)
      if (shards[i]->key == key) return i;
    shards.push_back(std::make_unique<Shard>(*this, shards.size(), address));
    shards.back()->retired = true;  // connected by onTopology() once it is seen serving slots
    return shards.size() - 1;
  }

  // A node that serves no slots any more: its connections end and stay ended.
  void retire(std::size_t index) {
    Shard& shard = *shards[index];
    shard.retired = true;
    shard.outageTimer.cancel();
    shard.outageArmed = false;
    for (Endpoint* e : {&shard.publisher, &shard.subscriber}) {
      // The new generation makes pending handlers of both connections return early. That includes
      // the read loop when the retired connection is the one that delivered the slot table.
      ++e->generation;
      boost::system::error_code ignored;
      if (e->conn) e->conn->socket.close(ignored);
      e->conn.reset();
      e->expected.clear();
      e->state = Endpoint::State::waiting;
      e->retryTimer.cancel();
      e->tickTimer.cancel();
      if (e->reported) {
        e->reported = false;
        table.connectionLost(index, e->role);
      }
    }
  }

  // Every connection is watched while it exists: an attempt or a PING that stays unanswered
  // ends it, an idle one is pinged.
  void tick(Endpoint& e, std::uint64_t gen) {
    // Ticking at half the shorter limit bounds how late a timeout is noticed. With a keepalive of
    // 10 s and an answer timeout of 4 s it ticks every 2 s, so a silent peer is dropped some 4 to
    // 6 s after the question.
    e.tickTimer.expires_after(std::min(timing.keepaliveEvery, timing.answerTimeout) / 2);
    e.tickTimer.async_wait([this, &e, gen](const boost::system::error_code& ec) {
      if (ec || gen != e.generation) return;
      auto now = Clock::now();
      if (e.state != Endpoint::State::up) {
        if (now - e.askedAt >= timing.answerTimeout) return lose(e, "no answer within " + millis(timing.answerTimeout));
      } else if (e.pingOutstanding) {
        if (now - e.askedAt >= timing.answerTimeout)
          return lose(e, "no answer to PING within " + millis(timing.answerTimeout));
      } else if (now - e.lastAnswer >= timing.keepaliveEvery) {
        e.pingOutstanding = true;
        e.askedAt = now;
        // A publisher's replies are matched by order, so its PING needs a place in the queue. A
        // subscriber's pong is told apart by its form.
        if (e.role == Role::publisher) e.expected.push_back(Expected{Expected::Kind::ping, {}});
        send(e, command({"PING"}));
      }
      tick(e, gen);
    });
  }

  static std::string counted(std::size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  }

  static std::string millis(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
  }

  // Ends an attempt or a live connection and schedules the next one. Calling it again while the
  // endpoint waits does nothing, so one failure seen twice starts one retry.
  void lose(Endpoint& e, const std::string& why) {
    if (e.state == Endpoint::State::waiting) return;
    Shard& shard = *shards[e.shard];
    // Read before connectionLost() below changes the answer; it picks the log text.
    const bool wasUp = table.isReachable(e.shard);
    ++e.generation;
    e.state = Endpoint::State::waiting;
    boost::system::error_code ignored;
    if (e.conn) e.conn->socket.close(ignored);
    e.conn.reset();
    // The slot table asked on this connection won't arrive now, so another connection may be
    // asked.
    for (const Expected& x : e.expected)
      if (x.kind == Expected::Kind::topology) topologyAsked = false;
    e.expected.clear();
    e.pingOutstanding = false;
    e.tickTimer.cancel();
    if (!shard.outageLogged) {
      if (wasUp)
        log::line("redis: lost " + shard.display + ": " + why + "; holding messages and reconnecting");
      else if (!shard.everUp)
        log::line("redis: can't reach " + shard.display + ": " + why + "; retrying");
      else
        log::line("redis: lost " + shard.display + ": " + why + "; reconnecting");
      shard.outageLogged = true;
    }
    // The endpoint already counts as waiting and has no socket here, so a command the table issues
    // for it in response is discarded by send().
    if (e.reported) {
      e.reported = false;
      table.connectionLost(e.shard, e.role);
    }
    if (mode == Mode::unknown && seeds.size() > 1 && e.role == Role::publisher) {
      // Not one answer yet: the next attempt tries the next seed, with its subscriber.
      seedIndex = (seedIndex + 1) % seeds.size();
      shard.setAddress(seeds[seedIndex]);
    }
    armOutage(e.shard);
    refreshTopology();
    // Full jitter over the upper half keeps servers that lost Redis together from returning
    // in step.
    auto delay = e.nextDelay;
    std::uniform_int_distribution<long> spread(delay.count() / 2, delay.count());
    // Doubles up to longestRetry, while this wait uses the old value: with nextDelay at 100 ms it
    // lasts 50 to 100 ms, and the following one 100 to 200 ms.
    e.nextDelay = std::min(e.nextDelay * 2, timing.longestRetry);
    e.retryTimer.expires_after(std::chrono::milliseconds(spread(random)));
    e.retryTimer.async_wait([this, &e](const boost::system::error_code& ec) {
      if (!ec) connect(e);
    });
  }

  void armOutage(std::size_t index) {
    Shard& shard = *shards[index];
    // An armed timer is left running, so repeated failures don't push the limit back.
    if (shard.outageArmed || shard.retired || table.isReachable(index)) return;
    shard.outageArmed = true;
    shard.outageTimer.expires_after(timing.outageLimit);
    shard.outageTimer.async_wait([this, index](const boost::system::error_code& ec) {
      if (ec) return;
      // Disarmed when it fires, so the next failed attempt arms it anew and the limit is applied
      // again for as long as the outage lasts.
      shards[index]->outageArmed = false;
      if (shards[index]->retired || table.isReachable(index)) return;
      std::size_t closed = handler->onOutageLimit(index);
      std::size_t dropped = table.outageLimit(index);
      log::line("redis: " + shards[index]->display + " unreachable for " + millis(timing.outageLimit) + ": closed " +
                counted(closed, "member") + " with 1012 (service restart), dropped " + counted(dropped, "held message"));
    });
  }

  // Commands leave in the order of these calls, which is what lets `expected` match replies by
  // position. Without a socket the bytes are discarded.
  void send(Endpoint& e, Bytes bytes) {
    auto& conn = e.conn;
    if (!conn) return;
    conn->outbox.push_back(std::move(bytes));
    if (!conn->writing) write(e, conn);
  }

  // Sends everything that has gathered in the outbox as one gathered write; commands added
  // meanwhile form the next batch. Only one write may run at a time, or asio could interleave
  // their bytes.
  void write(Endpoint& e, std::shared_ptr<Socket> conn) {
    conn->writing = true;
    conn->inflight.swap(conn->outbox);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(conn->inflight.size());
    for (auto& c : conn->inflight) buffers.push_back(asio::buffer(*c));
    const std::uint64_t gen = e.generation;
    asio::async_write(conn->socket, buffers, [this, &e, conn, gen](const boost::system::error_code& ec, std::size_t) {
      conn->writing = false;
      conn->inflight.clear();
      if (gen != e.generation) return;
      if (ec) return lose(e, reason(ec));
      if (!conn->outbox.empty()) write(e, conn);
    });
  }

  // One read runs at a time and the handler starts the next. A read can bring several replies or
  // part of one, so the reader is emptied before more is read.
  void read(Endpoint& e, std::shared_ptr<Socket> conn, std::uint64_t gen) {
    conn->socket.async_read_some(asio::buffer(conn->buffer), [this, &e, conn, gen](const boost::system::error_code& ec,
                                                                                   std::size_t n) {
      if (gen != e.generation) return;
      if (ec) return lose(e, reason(ec));
      if (auto fed = conn->reader.feed(std::string_view(conn->buffer.data(), n)); !fed) return lose(e, fed.error().message());
      for (;;) {
        auto reply = conn->reader.next();
        if (!reply) return lose(e, reply.error().message());
        if (!*reply) break;
        e.lastAnswer = Clock::now();
        if (e.role == Role::subscriber) onSubscriberReply(e, **reply);
        else onPublisherReply(e, **reply);
        // Handling a reply may lose or retire this very connection; the replies still in the
        // reader then belong to nothing.
        if (gen != e.generation) return;
      }
      read(e, conn, gen);
    });
  }

  // Errors a cluster answers while slots move or a failover is under way: asked again later.
  static bool transient(const Reply& reply) {
    return reply.text.starts_with("MOVED ") || reply.text.starts_with("CLUSTERDOWN") ||
           reply.text.starts_with("TRYAGAIN") || reply.text.starts_with("ASK ");
  }

  void onPublisherReply(Endpoint& e, const Reply& reply) {
    // With nothing expected the order is broken, and later replies would be credited to the wrong
    // commands, so the connection is given up.
    if (e.expected.empty()) return lose(e, "redis: a reply nobody asked for");
    if (reply.kind == Reply::Kind::error) {
      const Expected& what = e.expected.front();
      // A slot change concerns one command, so the connection lives on: the refused command is
      // settled according to its kind and the topology asked again. Any other error, and any
      // during the handshake, ends the connection.
      if (mode == Mode::cluster && transient(reply) && what.kind != Expected::Kind::handshake) {
        if (what.kind == Expected::Kind::publication) table.publicationRefused(what.publication);
        if (what.kind == Expected::Kind::count) table.counted(e.shard, what.channel, 0, Clock::now());
        if (what.kind == Expected::Kind::topology) topologyAsked = false;
        e.expected.pop_front();
        return onMoved(e, reply.text);
      }
      return lose(e, "redis answered: " + reply.text);
    }
    // Moved out and removed before it is handled, because a handler may append to the queue, as
    // askTopology() does, or clear it, as retire() does.
    Expected what = std::move(e.expected.front());
    e.expected.pop_front();
    switch (what.kind) {
      case Expected::Kind::handshake: return handshakeStep(e);
      case Expected::Kind::mode: return onMode(e, reply);
      case Expected::Kind::topology: return onTopology(e, reply);
      case Expected::Kind::ping: e.pingOutstanding = false; return;
      case Expected::Kind::publication:
        // Redis answers a publication with the number of subscribers that received it.
        if (reply.kind == Reply::Kind::integer) table.publishedTo(e.shard, what.publication, reply.integer);
        return;
      case Expected::Kind::count:
        // The answer is a pair, the channel and its number of subscribers.
        if (reply.isArray(2) && reply.elements[1].kind == Reply::Kind::integer)
          table.counted(e.shard, what.channel, reply.elements[1].integer, Clock::now());
        return;
    }
  }

  void onSubscriberReply(Endpoint& e, Reply& reply) {
    if (reply.kind == Reply::Kind::error) {
      // "MOVED <slot> <host>:<port>": that slot's channels are subscribed where it is now.
      if (mode == Mode::cluster && reply.text.starts_with("MOVED ")) {
        // The slot number starts after the six characters of "MOVED ", and the remainder keeps it
        // within the slot range.
        table.subscriptionRefused(e.shard, static_cast<std::uint16_t>(std::atoi(reply.text.c_str() + 6) % clusterSlots));
        return onMoved(e, reply.text);
      }
      return lose(e, "redis answered: " + reply.text);
    }
    if (reply.kind != Reply::Kind::array) {
      // A connection with no subscription yet answers PING with a plain +PONG, not the
      // array of a subscribed one: once up, that is the keepalive's answer.
      if (e.state == Endpoint::State::up) {
        e.pingOutstanding = false;
        return;
      }
      return handshakeStep(e);  // +OK, +PONG
    }
    const std::string* kind = reply.stringAt(0);
    if (!kind) return;
    if (*kind == "pong") {
      e.pingOutstanding = false;
      return;
    }
    const std::string* channel = reply.stringAt(1);
    // Messages are [kind, channel, payload] and confirmations [kind, channel, count], so three
    // elements fit both.
    if (!channel || reply.elements.size() != 3) return;
    if (*kind == "message" || *kind == "smessage") {
      if (reply.elements[2].kind == Reply::Kind::string)
        table.message(e.shard, *channel, std::move(reply.elements[2].text));
    } else if (*kind == "subscribe" || *kind == "ssubscribe") {
      table.subscribed(e.shard, *channel, Clock::now());
    } else if (*kind == "unsubscribe" || *kind == "sunsubscribe") {
      table.unsubscribed(e.shard, *channel);
    }
  }

  // --- TableOutput -----------------------------------------------------------------------

  bool sharded() const { return mode == Mode::cluster; }

  // Sharded pub/sub keeps a channel's traffic on the shard that owns its slot, so subscribing,
  // publishing and counting must all use the same family of commands.
  void subscribe(std::size_t shard, const std::string& channel) override {
    send(endpoint(shard, Role::subscriber), command({sharded() ? "SSUBSCRIBE" : "SUBSCRIBE", channel}));
  }
  void unsubscribe(std::size_t shard, const std::string& channel) override {
    send(endpoint(shard, Role::subscriber), command({sharded() ? "SUNSUBSCRIBE" : "UNSUBSCRIBE", channel}));
  }
  void publish(std::size_t shard, std::uint64_t id, const std::string& channel, const Bytes& body) override {
    Endpoint& e = endpoint(shard, Role::publisher);
    // The frame is not copied again: the command's head, the body, and its end.
    auto head = std::make_shared<std::string>(sharded() ? "*3\r\n$8\r\nSPUBLISH\r\n$" : "*3\r\n$7\r\nPUBLISH\r\n$");
    head->append(std::to_string(channel.size()) + "\r\n");
    head->append(channel);
    head->append("\r\n$" + std::to_string(body->size()) + "\r\n");
    static const Bytes end = std::make_shared<const std::string>("\r\n");
    // One entry for the three pieces sent below, since together they are one command with one
    // reply.
    e.expected.push_back(Expected{Expected::Kind::publication, {}, id});
    send(e, std::move(head));
    send(e, body);
    send(e, end);
  }
  void count(std::size_t shard, const std::string& channel) override {
    Endpoint& e = endpoint(shard, Role::publisher);
    // The channel is kept so that a refused count can still be reported to the table, as 0.
    e.expected.push_back(Expected{Expected::Kind::count, channel});
    send(e, command({"PUBSUB", sharded() ? "SHARDNUMSUB" : "NUMSUB", channel}));
  }
  // Gathers requests: those made within 50 ms of the first share one recount of the shard.
  void countLater(std::size_t index) override {
    Shard& shard = *shards[index];
    if (shard.countArmed) return;
    shard.countArmed = true;
    shard.countTimer.expires_after(std::chrono::milliseconds(50));
    shard.countTimer.async_wait([this, index](const boost::system::error_code&) {
      shards[index]->countArmed = false;
      table.recount(index, Clock::now());
    });
  }
  void confirmed(const std::string& channel) override {
    auto it = waiters.find(channel);
    if (it == waiters.end()) return;
    // The callbacks leave the map before they run, so each runs once and a later want() starts a
    // new list.
    auto ready = std::move(it->second);
    waiters.erase(it);
    for (auto& f : ready) f();
  }
  void deliver(const std::string& channel, std::string message, std::size_t offset) override {
    handler->onMessage(channel, std::move(message), offset);
  }
  void echoed(std::uint64_t id) override { handler->onEcho(id); }
  void dropped(std::uint64_t id) override { handler->onDropped(id); }
  void duplicate(const std::string&) override { counters::add(counters::brokerDuplicatesDropped); }
  void lost(const std::string& channel, std::uint64_t count) override {
    counters::add(counters::brokerMessagesLost, count);
    handler->onLost(channel, count);
  }
  void foreign(const std::string& channel) override {
    // At most one line a second, whatever the channel, so a busy foreign publisher can't flood the
    // log.
    auto now = Clock::now();
    if (now - lastForeignLog < std::chrono::seconds(1)) return;
    lastForeignLog = now;
    log::line("redis: dropped a message on " + quote(channel) + " that no server of ours published");
  }
  void slotMoved(std::size_t, const std::string&) override { refreshTopology(); }
  void reachable(std::size_t index, bool up) override {
    Shard& shard = *shards[index];
    if (up) {
      // The outage is over: its timer must not close members now, and the next loss may be logged
      // again.
      shard.outageTimer.cancel();
      shard.outageArmed = false;
      shard.outageLogged = false;
      log::line(shard.everUp ? "redis: " + shard.display + " is back" : "redis: connected to " + shard.display);
      shard.everUp = true;
    }
    announceReachability();
    if (!up) refreshTopology();
  }

  // Publishes the state of each shard for reachable(), and tells the handler only when the link as
  // a whole changes: with three shards, losing one or two reports nothing, losing the third
  // reports false.
  void announceReachability() {
    bool any = false;
    {
      std::lock_guard lock(stateMu);
      shardUp.resize(shards.size(), false);
      for (std::size_t i = 0; i < shards.size(); ++i) {
        shardUp[i] = !shards[i]->retired && table.isReachable(i);
        any = any || shardUp[i];
      }
    }
    // Outside the lock, because a handler that calls reachable() or shardOf() would lock stateMu a
    // second time and hang.
    if (any != anyUp) {
      anyUp = any;
      handler->onReachable(any);
    }
  }
  bool anyUp = false;
};

RedisLink::RedisLink(asio::io_context& loop, std::vector<Address> seeds, LinkTiming timing)
    : impl_(std::make_unique<Impl>(loop, std::move(seeds), timing)) {}

RedisLink::~RedisLink() = default;

// Stored directly on the caller's thread, not posted, so it must happen before start(); the post
// there makes it visible to the loop.
void RedisLink::setHandler(LinkHandler* handler) { impl_->handler = handler; }

void RedisLink::start() {
  asio::post(impl_->loop, [impl = impl_.get()] {
    for (auto& shard : impl->shards) {
      impl->connect(shard->publisher);
      impl->connect(shard->subscriber);
    }
  });
}

// The callback is filed before the table hears of the channel, so a confirmation given during that
// very call finds it.
void RedisLink::want(std::string channel, std::function<void()> confirmed) {
  asio::post(impl_->loop, [impl = impl_.get(), name = std::move(channel), confirmed = std::move(confirmed)]() mutable {
    if (confirmed) impl->waiters[name].push_back(std::move(confirmed));
    impl->table.want(name);
  });
}

void RedisLink::unwant(std::string channel) {
  asio::post(impl_->loop, [impl = impl_.get(), name = std::move(channel)] {
    impl->table.unwant(name);
    // While another want() of the channel stands, its callbacks stay too; after the last unwant()
    // they are discarded without being run.
    if (!impl->table.isWanted(name)) impl->waiters.erase(name);
  });
}

// `frame` is only a view, so it is copied before the post; the caller may reuse its memory on
// return. The zero bytes in front keep room for the envelope's header, so the frame needn't be
// shifted later.
void RedisLink::publish(std::uint64_t sequence, const std::string& channel, std::string_view frame) {
  // The copy into the envelope's buffer happens here, on the sender's loop.
  std::string body(envelopeHeaderBytes, '\0');
  body.append(frame);
  asio::post(impl_->loop, [impl = impl_.get(), sequence, name = channel, body = std::move(body)]() mutable {
    impl->table.publish(sequence, name, std::move(body));
  });
}

bool RedisLink::reachable(const std::string& channel) const {
  std::lock_guard lock(impl_->stateMu);
  // Without a full slot table, in single mode or before the first topology, every channel belongs
  // to shard 0.
  std::size_t shard = impl_->sharedSlots.size() == clusterSlots ? impl_->sharedSlots[keySlot(channel)] : 0;
  return shard < impl_->shardUp.size() && impl_->shardUp[shard];
}

// A snapshot: the channel's slot may move to another shard right after this returns.
std::size_t RedisLink::shardOf(const std::string& channel) const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->sharedSlots.size() == clusterSlots ? impl_->sharedSlots[keySlot(channel)] : 0;
}

}  // namespace quorvel::broker
