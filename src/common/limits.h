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
// How long a connection that ends with a reply keeps draining the peer's unread input, so
// that the reply is not lost to a reset.
inline constexpr std::chrono::milliseconds lingerLimit{500};

// Tuning of the relay path, not visible to clients except as latency.
// Writers woken on one event loop wait this long and then send together.
inline constexpr std::chrono::microseconds coalesceWindow{400};
// What a plain connection's wait for its next message reads at once: a typical chat message.
inline constexpr std::size_t readingWaitBytes = 128;
// An event loop that could not set up its batched sends because descriptors or memory ran
// short sends one by one meanwhile and tries again after this long, doubling the wait
// after each failure up to the longest.
inline constexpr std::chrono::seconds batchRetryFirst{1};
inline constexpr std::chrono::seconds batchRetryLongest{64};

}  // namespace quorvel::limits
