#pragma once
// Every fixed limit of the server, in one place. The help text and the README are built from
// or checked against these values (tests/shell/usage_test.cpp), so changing one here is the
// whole change.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::limits {

// The room clients land in when they name none; it exists for the life of the process.
inline constexpr std::string_view defaultRoom = "local";

// Default of --max-per-ip: simultaneous connections per client address.
inline constexpr std::int64_t defaultMaxPerIP = 10;

// Per connection, after the upgrade. Senders above the rates are slowed down, not cut off.
inline constexpr double messagesPerSecond = 5.0;
inline constexpr double messageBurst = 20.0;
inline constexpr double bytesPerSecond = 262144.0;
// The byte bucket holds one largest message, so a single message never waits for more than
// the bucket can give.
inline constexpr std::uint64_t maxMessageBytes = 1048576;
inline constexpr double byteBurst = static_cast<double>(maxMessageBytes);

// A member whose write stays blocked this long is dropped and its connection closed.
inline constexpr std::chrono::seconds writeTimeout{5};
// How long a control reply (pong, close) or a closing handshake may take.
inline constexpr std::chrono::seconds controlTimeout{1};

// Before the upgrade: a request head, its end included, may be this long (a 1 MiB query plus
// room for ordinary headers).
inline constexpr std::size_t maxHeadBytes = 1048576 + 4096;
// Until the relay takes a connection over (its TLS handshake, its request heads and the
// replies to them), it is an unfinished connection, held to these:
// - the TLS handshake and each request head must be complete this long after the connection
//   was accepted or its previous reply was written; otherwise the connection is closed;
inline constexpr std::chrono::seconds headDeadline{10};
// - and a connection that never upgrades is closed this long after it was accepted, however
//   many requests it has had answered (keep-alive starts a new head deadline, not a new life);
inline constexpr std::chrono::seconds unfinishedLifetime = 3 * headDeadline;
// - one client address (an IPv6 address by its /64) may have this many unfinished connections
//   at once; further ones are closed as soon as they are accepted;
inline constexpr std::size_t maxUnfinishedPerAddress = 128;
// - all unfinished connections together may hold this much memory (the capacity of their
//   head buffers, plus what each connection and each pending TLS handshake holds, below);
//   beyond it the oldest are closed. Resident memory for them stays within it plus
//   unfinishedOverhead: a sixteenth of it for memory of closed connections not yet back
//   (server/unfinished.cpp), the rest for the heap's slack (tests/e2e/memory_test.cpp).
inline constexpr std::size_t maxUnfinishedBytes = 256 * 1048576;
inline constexpr std::size_t unfinishedOverhead = 32 * 1048576;
// What an unfinished connection holds besides a head buffer longer than one read: its task,
// its stream, the socket's reactor state and a short head.
inline constexpr std::size_t unfinishedConnectionBytes = 4 * 1024;
// What a pending TLS handshake holds on top of that: OpenSSL's connection with its handshake
// buffers, key share and transcript, and the heap's slack around them. Measured on loopback
// with handshakes left waiting for the client's Finished (the server's flight sent), as the
// growth of the server's resident memory divided by their number (tests/e2e/memory_test.cpp
// prints it): 47 KB each with 2,000 held; 55 KB each at the budget's limit while 7,000
// arrive from 70 addresses (the closed ones' memory not all reused yet); 77 KB each measured
// from outside with 7,281 held. Charged 76 KiB with unfinishedConnectionBytes: the most seen.
inline constexpr std::size_t pendingHandshakeBytes = 72 * 1024;
// How long a connection that ends with a reply keeps draining the peer's unread input, so
// that the reply is not lost to a reset.
inline constexpr std::chrono::milliseconds lingerLimit{500};
// One read of a request head; a head buffer grows beyond it only for longer heads.
inline constexpr std::size_t headReadBytes = 16 * 1024;
// The longest PROXY header accepted from a trusted proxy: version 1 is at most 107 bytes;
// version 2 carries a 16-byte preamble and its addresses, plus optional TLVs that are skipped.
inline constexpr std::size_t maxProxyHeaderBytes = 16 + 2048;
// TLS records that carry no data cost work without bringing anything to read, so a read would
// go on opening them as long as the peer sends them; this many in a row fail the connection.
inline constexpr int maxTlsRecordsWithoutData = 32;

// Accepting: the accepting loop takes at most acceptBatch queued connections per readiness,
// so that it also gets to serve its own. After a temporary accept failure (descriptors or
// memory short) it pauses acceptRetryFirst, doubling after each further one up to the longest.
inline constexpr int acceptBatch = 64;
inline constexpr std::chrono::milliseconds acceptRetryFirst{5};
inline constexpr std::chrono::milliseconds acceptRetryLongest{1000};
// How often a drain looks whether every connection has ended; a drain is rare and short.
inline constexpr std::chrono::milliseconds drainPollEvery{20};

// Tuning of the relay path, not visible to clients except as latency.
// A busy writer (one that last finished writing less than busyWriterSpan ago) waits this
// long when woken, so that what arrives meanwhile leaves in the same write; any other runs
// as soon as its loop has handled what is ready (net::LoopTurn, the writers' turn).
inline constexpr std::chrono::microseconds coalesceWindow{400};
inline constexpr std::chrono::milliseconds busyWriterSpan{4};
// What a plain connection's wait for its next message reads at once: a typical chat message.
inline constexpr std::size_t readingWaitBytes = 128;
// An event loop that could not set up its batched sends because descriptors or memory ran
// short sends one by one meanwhile and tries again after this long, doubling the wait
// after each failure up to the longest.
inline constexpr std::chrono::seconds batchRetryFirst{1};
inline constexpr std::chrono::seconds batchRetryLongest{64};
// Loops beyond the first run on the first loop's thread while the load is light
// (server/loop_carrier.h). Checked every loopBalanceEvery: one of them gets its thread back
// when the first thread was busier than loopReleaseAbove of a core during
// loopReleaseAfterChecks intervals in a row (a sudden heavy load waits that long, 150 ms,
// for its second core); the last to get its thread is carried again when it and the first
// thread together stayed below loopCarryBelow of a core for loopCarryAfterChecks intervals
// in a row (2 s). Measured at chat rates: one thread costs 20-30 % less CPU than two up to
// about 0.4 of a core, as much at 0.55, and has the higher p99 from there on, all the more
// over TLS, where every extra write is an extra record.
inline constexpr std::chrono::milliseconds loopBalanceEvery{50};
inline constexpr double loopReleaseAbove = 0.4;
inline constexpr int loopReleaseAfterChecks = 3;
inline constexpr double loopCarryBelow = 0.3;
inline constexpr int loopCarryAfterChecks = 40;
// How often the deadlines of unfinished connections are checked: a deadline may be overrun
// by this much.
inline constexpr std::chrono::milliseconds unfinishedSweep{250};
// When the memory charged to unfinished connections has fallen by this much, and to half or
// less, since its last peak, freed heap memory is handed back to the system (malloc_trim),
// so that a burst of them doesn't leave the process large.
inline constexpr std::size_t trimAfterDrop = 16 * 1048576;
// The same after relay members leave: once their number has fallen by this many, and to half
// or less, since its last peak.
inline constexpr std::size_t trimAfterMembersLeave = 1000;

// The admin listener (--admin-addr): a request head may be this long and must arrive within
// the head deadline; its reply must be taken within the deadline; at most this many admin
// connections are served at once, and at most the share of them from one address (so that
// one peer cannot keep health checks from others); further ones are closed as soon as they
// are accepted.
inline constexpr std::size_t adminMaxHeadBytes = 4096;
inline constexpr std::chrono::seconds adminHeadDeadline{2};
inline constexpr std::chrono::seconds adminDeadline{5};
inline constexpr std::size_t adminMaxConnections = 16;
inline constexpr std::size_t adminMaxPerAddress = 4;

// Connections closed at their head deadline or lifetime are logged one line each, at most
// this many lines a second; the next line logged counts those left out.
inline constexpr int deadlineLogLinesPerSecond = 10;

// With --redis: each connection to Redis is pinged when its last answer is this old, and
// counts as lost when a PING (or the login) stays unanswered for redisAnswerTimeout: a
// stopped Redis is noticed within about the sum of both.
inline constexpr std::chrono::milliseconds redisKeepaliveEvery{1000};
inline constexpr std::chrono::milliseconds redisAnswerTimeout{3000};
// A /ws upgrade waits this long at most for its room's subscription to be confirmed, then is
// refused with 503.
inline constexpr std::chrono::milliseconds redisJoinWait{5000};
// A Redis Cluster's slots and masters (CLUSTER SLOTS) are asked for this often, and every
// redisTopologyRetry while a shard is unreachable (besides after MOVED, a slot that moved
// away, or a lost connection), so that a failover is followed within about that much.
inline constexpr std::chrono::milliseconds redisTopologyEvery{5000};
inline constexpr std::chrono::milliseconds redisTopologyRetry{250};

}  // namespace quorvel::limits
