/*
 * Does the bookkeeping behind the tickets. An entry sits in two linked lists at once, one ordered
 * by deadline start and one by admission, and leaves both for good together: when closeLocked()
 * asks it to close, or when its ticket is released first. Being asked to close frees nothing yet,
 * so the entry's bytes stay in bytes_ and are also counted in closingBytes_ until releaseEntry()
 * runs. The lists, totals and per-address counts are guarded by mu_, and functions ending in
 * Locked expect the caller to hold it.
 */
#include "server/unfinished.h"

#include <netinet/in.h>

#include <algorithm>

namespace quorvel::server {

AddressKey addressKey(const sockaddr_storage& address) {
  AddressKey key;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    key.bits = ntohl(v4.sin_addr.s_addr);
    return key;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const unsigned char* bytes = v6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      key.bits = std::uint64_t(bytes[12]) << 24 | std::uint64_t(bytes[13]) << 16 | std::uint64_t(bytes[14]) << 8 |
                 bytes[15];
      return key;
    }
    // 2001:db8:0:1::5 and 2001:db8:0:1::9 both give 0x20010db800000001. The v6 flag keeps such a
    // prefix apart from an IPv4 address with equal bits.
    for (int i = 0; i < 8; ++i) key.bits = key.bits << 8 | bytes[i];
    key.v6 = true;
  }
  return key;
}

Unfinished::Unfinished(std::size_t maxPerAddress, std::size_t maxBytes, Clock::duration deadline,
                       Clock::duration lifetime)
    : maxPerAddress_(maxPerAddress), maxBytes_(maxBytes), deadline_(deadline), lifetime_(lifetime) {}

Unfinished::~Unfinished() = default;

Unfinished::Ticket& Unfinished::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    entry_ = std::move(other.entry_);
    other.owner_ = nullptr;
  }
  return *this;
}

bool Unfinished::Ticket::charge(std::size_t bytes) {
  if (!entry_) return true;
  std::lock_guard lock(owner_->mu_);
  Entry& e = *entry_;
  owner_->bytes_ += bytes;
  owner_->bytes_ -= e.bytes;
  // An entry already asked to close is counted in closingBytes_ too, so both totals must follow
  // its new size for releaseEntry() to subtract the right amount.
  if (e.reason.load(std::memory_order_relaxed) != CloseReason::none) {
    owner_->closingBytes_ += bytes;
    owner_->closingBytes_ -= e.bytes;
  }
  // Compared before e.bytes is overwritten; a connection that shrinks is spared the second check
  // below. With a budget of 1600 that check closes a growing connection once the total passes
  // 1700.
  const bool grew = bytes > e.bytes;
  e.bytes = bytes;
  owner_->peak_ = std::max(owner_->peak_, owner_->bytes_);
  owner_->enforceMemoryLocked();
  // Resident memory stays within the budget plus this sixteenth (and the heap's slack).
  if (grew && e.listed && owner_->bytes_ > owner_->maxBytes_ + owner_->maxBytes_ / 16)
    owner_->closeLocked(e, CloseReason::memory);
  return e.reason.load(std::memory_order_relaxed) == CloseReason::none;
}

void Unfinished::Ticket::restartDeadline() {
  if (!entry_) return;
  std::lock_guard lock(owner_->mu_);
  Entry& e = *entry_;
  if (!e.listed) return;  // asked to close already
  // Moving the entry to the tail keeps the list sorted by since, which sweep() relies on. The
  // admission list is left alone, so the lifetime keeps running.
  owner_->unlinkLocked(e);
  e.since = Clock::now();
  owner_->appendLocked(e);
}

void Unfinished::Ticket::release() {
  if (!entry_) return;
  // The lists hold raw pointers, so the entry is unlinked before this reference to it is dropped.
  owner_->releaseEntry(*entry_);
  entry_.reset();
  owner_ = nullptr;
}

CloseReason Unfinished::Ticket::closeReason() const {
  return entry_ ? entry_->reason.load(std::memory_order_acquire) : CloseReason::none;
}

Unfinished::Ticket Unfinished::admit(const AddressKey& address, std::size_t bytes, Closer closer,
                                     PerAddress perAddress) {
  auto entry = std::make_shared<Entry>();
  entry->address = address;
  entry->counted = perAddress == PerAddress::counted;
  entry->bytes = bytes;
  entry->closer = std::move(closer);
  entry->since = entry->admitted = Clock::now();
  std::lock_guard lock(mu_);
  if (entry->counted) {
    std::size_t& fromThere = perAddress_[address];
    if (fromThere >= maxPerAddress_) {
      // The lookup above creates a zero count, which is removed again when the limit is zero, so
      // refused addresses don't pile up in the map.
      if (fromThere == 0) perAddress_.erase(address);
      return Ticket();
    }
    ++fromThere;
  }
  ++count_;
  bytes_ += bytes;
  peak_ = std::max(peak_, bytes_);
  appendLocked(*entry);
  entry->older = youngest_;
  (youngest_ ? youngest_->younger : oldest_) = entry.get();
  youngest_ = entry.get();
  entry->listed = true;
  // This can close the newcomer itself, so closer may run before admit() returns; the ticket then
  // already carries the reason.
  enforceMemoryLocked();
  return Ticket(this, std::move(entry));
}

// Both lists are sorted, so looking at the front until it is young enough finds all that expired.
// A connection past both limits reports deadline, as that loop runs first.
void Unfinished::sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  while (head_ != nullptr && now - head_->since >= deadline_) closeLocked(*head_, CloseReason::deadline);
  while (oldest_ != nullptr && now - oldest_->admitted >= lifetime_) closeLocked(*oldest_, CloseReason::lifetime);
}

std::size_t Unfinished::closeAll() {
  std::lock_guard lock(mu_);
  std::size_t asked = 0;
  for (; head_ != nullptr; ++asked) closeLocked(*head_, CloseReason::stopping);
  return asked;
}

std::size_t Unfinished::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t Unfinished::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t Unfinished::takePeak() {
  std::lock_guard lock(mu_);
  std::size_t peak = peak_;
  // The next period starts from what is still charged, not from zero.
  peak_ = bytes_;
  return peak;
}

void Unfinished::unlinkLocked(Entry& e) {
  (e.prev ? e.prev->next : head_) = e.next;
  (e.next ? e.next->prev : tail_) = e.prev;
  e.prev = e.next = nullptr;
}

void Unfinished::unlinkByAgeLocked(Entry& e) {
  (e.older ? e.older->younger : oldest_) = e.younger;
  (e.younger ? e.younger->older : youngest_) = e.older;
  e.older = e.younger = nullptr;
}

void Unfinished::appendLocked(Entry& e) {
  e.prev = tail_;
  e.next = nullptr;
  (tail_ ? tail_->next : head_) = &e;
  tail_ = &e;
}

// The entry must be listed. The reason is stored before the closer runs, so the event loop finds
// it when it handles the request.
void Unfinished::closeLocked(Entry& e, CloseReason reason) {
  unlinkLocked(e);
  unlinkByAgeLocked(e);
  e.listed = false;
  e.reason.store(reason, std::memory_order_release);
  closingBytes_ += e.bytes;
  if (e.closer) e.closer();
}

// With a budget of 100 and entries of 60 and 50, the first is closed: 110 - 60 leaves 50, and the
// loop stops though bytes_ is still 110.
void Unfinished::enforceMemoryLocked() {
  // Memory of connections already asked to close is on its way back; counting it again
  // would close more than needed.
  while (head_ != nullptr && bytes_ - closingBytes_ > maxBytes_) closeLocked(*head_, CloseReason::memory);
}

void Unfinished::releaseEntry(Entry& e) {
  std::lock_guard lock(mu_);
  if (e.released) return;
  e.released = true;
  if (e.listed) {
    unlinkLocked(e);
    unlinkByAgeLocked(e);
    e.listed = false;
  }
  if (e.reason.load(std::memory_order_relaxed) != CloseReason::none) closingBytes_ -= e.bytes;
  bytes_ -= e.bytes;
  --count_;
  if (e.counted) {
    auto it = perAddress_.find(e.address);
    // The count is dropped at zero, so the map holds only addresses with counted connections.
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  }
  e.closer = nullptr;
}

}  // namespace quorvel::server
