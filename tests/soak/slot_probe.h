#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "common/result.h"
#include "soak/context.h"

namespace quorvel::soak {

// Checks that an address's slots all came back: `maxPerIp` upgrades from `source` are all
// admitted (at most a few pending at a time), and one more is refused with 429. Every
// probe connection is closed before this returns.
Result<void> probeAddressSlots(EventLoop& loop, const ServerSide& server, in_addr source, std::int64_t maxPerIp,
                               Clock::duration limit);

}  // namespace quorvel::soak
