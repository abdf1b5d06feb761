#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/limits.h"
#include "http/ip_address.h"

namespace quorvel::relay {

// The key --max-per-ip counts by: the IPv4 address ("192.0.2.1", IPv4-mapped ones included),
// or the /64 of an IPv6 address ("2001:db8:1:2::/64"), since one host usually has a whole
// /64 and could otherwise take a new address for every connection. The budget of unfinished
// connections counts the same way (server/unfinished.h).
std::string addressLimitKey(const http::IpAddress& address);
// The same for the host part of a peer's address; a text that is no address is its own key.
std::string addressLimitKey(std::string_view host);

// Counts admitted, unfinished requests per client address key (addressLimitKey).
// Thread-safe; its lock is never held together with another lock.
class AddressLimiter {
 public:
  explicit AddressLimiter(std::int64_t maxPerIP) : maxPerIP_(maxPerIP) {}

  // A taken slot; gives it back when destroyed. Movable, released exactly once.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class AddressLimiter;
    Slot(AddressLimiter* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    AddressLimiter* owner_;
    std::string key_;
  };

  // A slot for `key`, or nullopt when the key already holds maxPerIP slots (no limit when
  // maxPerIP <= 0; counts are kept either way).
  std::optional<Slot> acquireIP(const std::string& key);
  // Slots held now, over all addresses: the /ws connections not yet over.
  std::int64_t held() const;

 private:
  void release(const std::string& key);
  const std::int64_t maxPerIP_;
  std::int64_t held_ = 0;  // under ipMu_
  mutable std::mutex ipMu_;
  std::unordered_map<std::string, std::int64_t> ipCount_;
};

}  // namespace quorvel::relay
