#pragma once
// What the server counts for its metrics. Every thread adds to a block of its own, with a
// relaxed load and store (no locked instruction, no line shared with another thread); a
// scrape sums the blocks. Include freely: this header pulls in nothing heavy.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvel::counters {

enum Counter : std::size_t {
  plainOpened,           // connections accepted without TLS
  plainClosed,
  tlsOpened,             // connections accepted for a TLS handshake
  tlsClosed,
  messagesReceived,      // whole messages read from members
  deliveriesWritten,     // relayed frames written completely to a member
  bytesRelayed,          // bytes of those frames
  stalledDrops,          // members dropped because a write stayed blocked past its deadline
  rateWaitNanoseconds,   // time senders were made to wait by the rate limits
  tlsHandshakeFailures,
  acceptErrors,
  brokerDuplicatesDropped,  // with --redis: another server's message that arrived twice
  brokerMessagesLost,       // with --redis: another server's messages that never arrived
  refusalsFirst,         // upgrade refusals, by status: refusalsFirst + status - firstRefusalStatus
  refusalsOther = refusalsFirst + 200,  // refusals with a status outside 400-599
  counterCount,
};

inline constexpr int firstRefusalStatus = 400;
inline constexpr int lastRefusalStatus = 599;

// Aligned so that no cache line holds counters of two threads.
struct alignas(64) Block {
  std::array<std::atomic<std::uint64_t>, counterCount> values{};
};

// The calling thread's block, taken from (or added to) the process's list on first use. A
// thread that ends hands its block, counts included, to the next thread that starts counting.
Block& acquireThreadBlock();

inline thread_local Block* threadBlock = nullptr;

inline void add(Counter counter, std::uint64_t amount = 1) {
  Block* block = threadBlock;
  if (block == nullptr) block = &acquireThreadBlock();
  std::atomic<std::uint64_t>& value = block->values[counter];
  // One writer per block: a read-modify-write needs no locked instruction.
  value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// An upgrade request answered with `status` instead of 101.
inline void addRefusal(int status) {
  add(status >= firstRefusalStatus && status <= lastRefusalStatus
          ? static_cast<Counter>(refusalsFirst + static_cast<std::size_t>(status - firstRefusalStatus))
          : refusalsOther);
}

// The sums over every block. The closing counters are read first, so that a connection
// closed during the reading is rarely seen closed but not opened; readers of opened minus
// closed still clamp it at zero.
std::array<std::uint64_t, counterCount> totals();

}  // namespace quorvel::counters
