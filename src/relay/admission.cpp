/*
 * Keeps one count per key under a mutex: acquireIP raises it and hands out a Slot, whose release
 * lowers it again, so a key stays in the map only while it holds slots. A Slot points back at its
 * limiter, which must outlive it.
 */
#include "relay/admission.h"

#include <algorithm>

namespace quorvel::relay {

std::string addressLimitKey(const http::IpAddress& address) {
  if (address.v4) return address.text();
  http::IpAddress prefix = address;
  // Keeps the first 8 bytes, so 2001:db8:1:2::5 and 2001:db8:1:2::9 share the key
  // 2001:db8:1:2::/64.
  std::fill(prefix.bytes.begin() + 8, prefix.bytes.end(), std::uint8_t{0});
  return prefix.text() + "/64";
}

std::string addressLimitKey(std::string_view host) {
  auto address = http::IpAddress::parse(host);
  return address ? addressLimitKey(*address) : std::string(host);
}

void AddressLimiter::Slot::release() {
  if (owner_ == nullptr) return;
  owner_->release(key_);
  // Makes the destructor's call do nothing after an early release.
  owner_ = nullptr;
}

std::optional<AddressLimiter::Slot> AddressLimiter::acquireIP(const std::string& key) {
  std::lock_guard lock(ipMu_);
  auto it = ipCount_.find(key);
  std::int64_t current = it == ipCount_.end() ? 0 : it->second;
  if (maxPerIP_ > 0 && current >= maxPerIP_) return std::nullopt;
  if (it == ipCount_.end()) ipCount_.emplace(key, 1);
  else ++it->second;
  ++held_;
  return Slot(this, key);
}

std::int64_t AddressLimiter::held() const {
  std::lock_guard lock(ipMu_);
  return held_;
}

void AddressLimiter::release(const std::string& key) {
  std::lock_guard lock(ipMu_);
  auto it = ipCount_.find(key);
  if (it == ipCount_.end()) return;
  --held_;
  if (--it->second < 1) ipCount_.erase(it);
}

}  // namespace quorvel::relay
