#pragma once
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorvel::server {

// Which budget of unfinished connections a client address draws on: the address itself for
// IPv4 (IPv4-mapped IPv6 included), its /64 for IPv6, since one host usually has a whole /64.
struct AddressKey {
  std::uint64_t bits = 0;
  bool v6 = false;
  bool operator==(const AddressKey&) const = default;
};
AddressKey addressKey(const sockaddr_storage& address);

// Why an unfinished connection was asked to close: its head deadline passed, its lifetime
// (limits::unfinishedLifetime) is over, the memory budget, or the server is stopping.
enum class CloseReason : std::uint8_t { none, deadline, lifetime, memory, stopping };

// Connections the relay hasn't taken over yet, shared by every event loop: how many each
// address has (limits::maxUnfinishedPerAddress), what they hold together
// (limits::maxUnfinishedBytes, the oldest closed beyond it), how long each has been
// waiting for its next complete request head (limits::headDeadline) and how long it has been
// unfinished in all (limits::unfinishedLifetime: keep-alive requests don't extend that),
// both enforced by sweep().
class Unfinished {
 public:
  using Clock = std::chrono::steady_clock;
  // Asks a connection to close: called from any thread with the budget's lock held, so it
  // must only hand the work to the connection's own event loop.
  using Closer = std::function<void()>;

  // `lifetime`: how long a connection may stay unfinished in all (max: no such limit).
  Unfinished(std::size_t maxPerAddress, std::size_t maxBytes, Clock::duration deadline,
             Clock::duration lifetime = Clock::duration::max());
  ~Unfinished();
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;

  struct Entry;
  // One connection's place in the budget, held by its task until the relay takes the
  // connection over or it ends. Used on the connection's event loop only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : owner_(other.owner_), entry_(std::move(other.entry_)) { other.owner_ = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }

    explicit operator bool() const { return entry_ != nullptr; }
    // How much memory the connection holds now; may close the oldest unfinished connections
    // (this one included) when all of them together hold more than the budget. False when
    // this connection is to close now: it was the oldest, or it grew while the memory of
    // those asked to close hasn't come back yet and all together hold a sixteenth of the
    // budget more (their event loops may be busy), which bounds the memory even then.
    bool charge(std::size_t bytes);
    // The connection waits for a new request head: its deadline starts again from now.
    void restartDeadline();
    // Gives the place back (the relay took the connection over, or it ended).
    void release();
    // Why the connection was asked to close; none if it wasn't.
    CloseReason closeReason() const;

   private:
    friend class Unfinished;
    Ticket(Unfinished* owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
    Unfinished* owner_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  // Whether a connection counts against its address's share.
  enum class PerAddress { counted, exempt };
  // Counts a connection just accepted from `address`, charged `bytes` to begin with; an
  // empty ticket when its address has no room left. An exempt connection (from a trusted
  // proxy, which speaks for many clients) takes no share of its address, but is charged to
  // the memory budget and has its deadline like any other.
  Ticket admit(const AddressKey& address, std::size_t bytes, Closer closer,
               PerAddress perAddress = PerAddress::counted);
  // Asks every connection whose deadline or lifetime has passed at `now` to close.
  void sweep(Clock::time_point now);
  // Asks every connection to close (the server is stopping); returns how many were asked.
  std::size_t closeAll();

  std::size_t count() const;
  // The memory charged by unfinished connections, those asked to close included.
  std::size_t bytes() const;
  // The most memory charged at once since the previous call (or since the start).
  std::size_t takePeak();

 private:
  struct KeyHash {
    std::size_t operator()(const AddressKey& k) const noexcept {
      return std::hash<std::uint64_t>()(k.bits * 0x9E3779B97F4A7C15ull + (k.v6 ? 1 : 0));
    }
  };
  void unlinkLocked(Entry& e);
  void appendLocked(Entry& e);
  void unlinkByAgeLocked(Entry& e);
  void closeLocked(Entry& e, CloseReason reason);
  void enforceMemoryLocked();
  void releaseEntry(Entry& e);

  const std::size_t maxPerAddress_;
  const std::size_t maxBytes_;
  const Clock::duration deadline_;
  const Clock::duration lifetime_;
  mutable std::mutex mu_;
  std::unordered_map<AddressKey, std::size_t, KeyHash> perAddress_;
  // The connections not yet asked to close, oldest deadline start first.
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  // The same connections in the order they were admitted, oldest first (for the lifetime).
  Entry* oldest_ = nullptr;
  Entry* youngest_ = nullptr;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  // Charged by connections asked to close that haven't ended yet: memory about to come back.
  std::size_t closingBytes_ = 0;
  std::size_t peak_ = 0;
};

struct Unfinished::Entry {
  AddressKey address;
  Clock::time_point since;     // the start of its present head deadline
  Clock::time_point admitted;  // the start of its lifetime
  std::size_t bytes = 0;
  Entry* prev = nullptr;
  Entry* next = nullptr;
  Entry* older = nullptr;
  Entry* younger = nullptr;
  bool listed = false;  // in both lists
  bool released = false;
  bool counted = true;  // holds a share of perAddress_
  std::atomic<CloseReason> reason{CloseReason::none};
  Closer closer;
};

}  // namespace quorvel::server
