/*
 * Derives a TLS 1.3 record key and IV from a traffic secret and uses them to encrypt or decrypt
 * records in place. create() and update() both go through rekey(), which calls expandLabel() for
 * the key and the IV and loads the key into the cipher context. seal() and open() only work out
 * where the tag lies; crypt() does the work for both. The record number in sequence_ feeds each
 * nonce, so records must pass through in the order they have on the wire.
 */
#include "net/tls_traffic_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <limits>

namespace quorvel::net {
namespace {

constexpr std::size_t ivLength = 12;

const EVP_MD* suiteHash(TLSSuite suite) { return suite == TLSSuite::aes256gcm ? EVP_sha384() : EVP_sha256(); }

std::size_t keyLength(TLSSuite suite) { return suite == TLSSuite::aes128gcm ? 16 : 32; }

// Fetched once: an implicit fetch on every key setup would take the provider store's lock.
const EVP_CIPHER* suiteCipher(TLSSuite suite) {
  // A failed fetch leaves null here for the life of the process, and create() then refuses that
  // suite.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (suite) {
    case TLSSuite::aes128gcm: return aes128;
    case TLSSuite::aes256gcm: return aes256;
    case TLSSuite::chacha20poly1305: return chacha;
  }
  return nullptr;
}

}  // namespace

std::optional<TLSSuite> suiteFromNumber(std::uint16_t number) {
  switch (number) {
    case 0x1301: return TLSSuite::aes128gcm;
    case 0x1302: return TLSSuite::aes256gcm;
    case 0x1303: return TLSSuite::chacha20poly1305;
    default: return std::nullopt;
  }
}

std::size_t secretLength(TLSSuite suite) { return suite == TLSSuite::aes256gcm ? 48 : 32; }

bool expandLabel(TLSSuite suite, std::span<const std::uint8_t> secret, const char* label, std::span<std::uint8_t> out) {
  const EVP_MD* md = suiteHash(suite);
  std::size_t hashLength = static_cast<std::size_t>(EVP_MD_get_size(md));
  std::size_t labelLength = std::strlen(label);
  // One HMAC block cannot fill a longer output, and info has room for 200 label bytes.
  if (out.size() > hashLength || labelLength > 200) return false;
  // HkdfLabel {length, "tls13 " + label, empty context}, then HKDF-Expand's block counter:
  // one HMAC block covers every output asked for here.
  std::uint8_t info[2 + 1 + 6 + 200 + 1 + 1];
  std::size_t n = 0;
  // For a 16-byte "key" output, info becomes 00 10, 09, "tls13 key", 00, 01: 14 bytes in all.
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(6 + labelLength);
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label, labelLength);
  n += labelLength;
  info[n++] = 0;
  info[n++] = 1;
  std::uint8_t block[EVP_MAX_MD_SIZE];
  unsigned int blockLength = 0;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()), info, n, block, &blockLength) == nullptr) return false;
  std::memcpy(out.data(), block, out.size());
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

std::unique_ptr<TrafficKeys> TrafficKeys::create(TLSSuite suite, std::span<const std::uint8_t> secret, bool sealing,
                                                 std::uint64_t sequence) {
  if (secret.size() != secretLength(suite) || suiteCipher(suite) == nullptr) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // From here keys owns ctx, so a failed rekey() frees it through the destructor.
  std::unique_ptr<TrafficKeys> keys(new TrafficKeys(suite, ctx, sealing, sequence));
  if (!keys->rekey(secret)) return nullptr;
  return keys;
}

TrafficKeys::TrafficKeys(TLSSuite suite, evp_cipher_ctx_st* ctx, bool sealing, std::uint64_t sequence)
    : suite_(suite), ctx_(ctx), sealing_(sealing), sequence_(sequence) {}

TrafficKeys::~TrafficKeys() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(secret_, sizeof secret_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool TrafficKeys::rekey(std::span<const std::uint8_t> secret) {
  std::memmove(secret_, secret.data(), secret.size());
  std::uint8_t key[32];
  std::span<std::uint8_t> keySpan(key, keyLength(suite_));
  bool ok = expandLabel(suite_, secret, "key", keySpan) && expandLabel(suite_, secret, "iv", iv_) &&
            EVP_CipherInit_ex2(ctx_, suiteCipher(suite_), key, nullptr, sealing_ ? 1 : 0, nullptr) == 1;
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

bool TrafficKeys::update() {
  std::size_t length = secretLength(suite_);
  std::uint8_t next[48];
  // The next secret goes to a separate buffer because it is derived from secret_, which rekey()
  // overwrites.
  bool ok = expandLabel(suite_, std::span<const std::uint8_t>(secret_, length), "traffic upd",
                        std::span<std::uint8_t>(next, length)) &&
            rekey(std::span<const std::uint8_t>(next, length));
  OPENSSL_cleanse(next, sizeof next);
  if (ok) sequence_ = 0;
  return ok;
}

bool TrafficKeys::crypt(const std::uint8_t* header, std::uint8_t* data, std::size_t size, std::uint8_t* tag) {
  // Stopping at the maximum keeps the increment below from wrapping to 0 and repeating nonces; the
  // size bound is there because EVP takes lengths as int.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max() || size > static_cast<std::size_t>(INT32_MAX)) return false;
  // The per-record nonce: the IV with the record number, big-endian, in its last 8 bytes.
  std::uint8_t nonce[ivLength];
  std::memcpy(nonce, iv_, ivLength);
  // Record 258 (0x0102) XORs 0x02 into nonce[11] and 0x01 into nonce[10].
  for (int i = 0; i < 8; ++i) nonce[ivLength - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  int outLength = 0;
  // Null cipher and key keep what rekey() loaded; only the nonce changes.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, sealing_ ? 1 : 0, nullptr) != 1) return false;
  // When opening, the expected tag must be set before the final call, which compares it.
  if (!sealing_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, tagLength, tag) != 1) return false;
  // A null output makes the header authenticated data: it is covered by the tag but not encrypted.
  if (EVP_CipherUpdate(ctx_, nullptr, &outLength, header, headerLength) != 1) return false;
  if (size > 0 && EVP_CipherUpdate(ctx_, data, &outLength, data, static_cast<int>(size)) != 1) return false;
  // On a tag mismatch this fails after data was already overwritten, so the caller must discard
  // those bytes.
  if (EVP_CipherFinal_ex(ctx_, data + size, &outLength) != 1) return false;
  if (sealing_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, tagLength, tag) != 1) return false;
  // Counts only successful records; a failure leaves the number unchanged.
  ++sequence_;
  return true;
}

bool TrafficKeys::seal(const std::uint8_t* header, std::uint8_t* data, std::size_t size) {
  // The caller must leave 16 writable bytes after the data for the tag.
  return crypt(header, data, size, data + size);
}

bool TrafficKeys::open(const std::uint8_t* header, std::uint8_t* data, std::size_t size) {
  // Here size includes the tag: 20 means 4 bytes of ciphertext and the tag at data + 4, and
  // exactly 16 is an empty record.
  if (size < tagLength) return false;
  return crypt(header, data, size - tagLength, data + size - tagLength);
}

}  // namespace quorvel::net
