#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;

namespace quorvel::net {

// The TLS 1.3 cipher suites whose records we protect ourselves.
enum class TLSSuite { aes128gcm, aes256gcm, chacha20poly1305 };

// The suite for a TLS 1.3 cipher suite number (0x1301, 0x1302, 0x1303); none for others.
std::optional<TLSSuite> suiteFromNumber(std::uint16_t number);
// The length of the suite's traffic secrets: its hash's output length.
std::size_t secretLength(TLSSuite suite);

// One direction of TLS 1.3 record protection: the AEAD keyed from a traffic secret, and the
// record sequence number that makes each nonce unique under that key.
class TrafficKeys {
 public:
  static constexpr std::size_t tagLength = 16;
  static constexpr std::size_t headerLength = 5;

  // Keys derived from `secret` (secretLength(suite) bytes) for sealing (`sealing` true) or
  // opening records, starting at record number `sequence`. Fails only when the
  // cryptographic library does.
  static std::unique_ptr<TrafficKeys> create(TLSSuite suite, std::span<const std::uint8_t> secret, bool sealing,
                                             std::uint64_t sequence);
  ~TrafficKeys();
  TrafficKeys(const TrafficKeys&) = delete;
  TrafficKeys& operator=(const TrafficKeys&) = delete;

  // Encrypts `size` bytes at `data` in place as the next record, whose five header bytes
  // are `header`, and writes the tag right after them.
  bool seal(const std::uint8_t* header, std::uint8_t* data, std::size_t size);
  // Authenticates and decrypts the next record in place: `size` bytes of ciphertext
  // followed by the tag. False when the record is not genuine.
  bool open(const std::uint8_t* header, std::uint8_t* data, std::size_t size);
  // Moves to the next generation of the traffic secret (a KeyUpdate), from record 0.
  bool update();

 private:
  TrafficKeys(TLSSuite suite, evp_cipher_ctx_st* ctx, bool sealing, std::uint64_t sequence);
  bool rekey(std::span<const std::uint8_t> secret);
  bool crypt(const std::uint8_t* header, std::uint8_t* data, std::size_t size, std::uint8_t* tag);

  TLSSuite suite_;
  evp_cipher_ctx_st* ctx_;
  bool sealing_;
  // Never exhausted in practice: the connection fails rather than let a nonce repeat.
  std::uint64_t sequence_;
  std::uint8_t secret_[48];
  std::uint8_t iv_[12];
};

// HKDF-Expand-Label of TLS 1.3 with an empty context, for outputs no longer than the
// suite's hash (all that record protection needs). False when the library fails.
bool expandLabel(TLSSuite suite, std::span<const std::uint8_t> secret, const char* label, std::span<std::uint8_t> out);

}  // namespace quorvel::net
