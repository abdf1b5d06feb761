/*
 * Writes and reads the fixed 40-byte header that stands in front of a message body, and makes the
 * id that fills its first 16 bytes. Writer and reader use the same offsets, so a change to one
 * must be made in the other.
 */
#include "broker/envelope.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

namespace quorvel::broker {
namespace {

void putNumber(char* out, std::uint64_t value) {
  // Most significant byte first, whatever the host's order: 258 ends in the bytes 1, 2.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (56 - 8 * i));
}

std::uint64_t getNumber(const char* in) {
  std::uint64_t value = 0;
  // The cast keeps a byte such as 0xFF from being sign-extended over the bits already read.
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

}  // namespace

std::string envelopeHeader(const Origin& origin) {
  std::string out(envelopeHeaderBytes, '\0');
  std::memcpy(out.data(), origin.server.data(), origin.server.size());
  putNumber(out.data() + 16, origin.publication);
  putNumber(out.data() + 24, origin.incarnation);
  putNumber(out.data() + 32, origin.sequence);
  return out;
}

std::optional<Opened> openEnvelope(std::string_view message) {
  // Length is the only test: 39 bytes give nothing, 40 open with an empty body.
  if (message.size() < envelopeHeaderBytes) return std::nullopt;
  Opened opened;
  std::memcpy(opened.origin.server.data(), message.data(), opened.origin.server.size());
  opened.origin.publication = getNumber(message.data() + 16);
  opened.origin.incarnation = getNumber(message.data() + 24);
  opened.origin.sequence = getNumber(message.data() + 32);
  opened.bodyOffset = envelopeHeaderBytes;
  return opened;
}

ServerId randomServerId() {
  ServerId id{};
  if (::getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    // Without the kernel's randomness, the clock and the process still tell servers apart.
    std::seed_seq seed{static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                       static_cast<unsigned>(::getpid())};
    std::mt19937_64 generator(seed);
    for (auto& b : id) b = static_cast<unsigned char>(generator());
  }
  return id;
}

}  // namespace quorvel::broker
