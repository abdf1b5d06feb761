#include "broker/envelope.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

namespace quorvel::broker {

std::string envelopeHeader(const Origin& origin) {
  std::string out(envelopeHeaderBytes, '\0');
  std::memcpy(out.data(), origin.server.data(), origin.server.size());
  for (int i = 0; i < 8; ++i) out[16 + static_cast<std::size_t>(i)] = static_cast<char>(origin.sequence >> (56 - 8 * i));
  return out;
}

std::optional<Opened> openEnvelope(std::string_view message) {
  if (message.size() < envelopeHeaderBytes) return std::nullopt;
  Opened opened;
  std::memcpy(opened.origin.server.data(), message.data(), opened.origin.server.size());
  for (int i = 0; i < 8; ++i)
    opened.origin.sequence = (opened.origin.sequence << 8) | static_cast<unsigned char>(message[16 + static_cast<std::size_t>(i)]);
  opened.bodyOffset = envelopeHeaderBytes;
  return opened;
}

std::array<unsigned char, 16> randomServerId() {
  std::array<unsigned char, 16> id{};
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
