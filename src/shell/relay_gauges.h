#pragma once
#include "admin/metrics.h"
#include "relay/room.h"

namespace quorvel::shell {

// The relay's gauges for /metrics: quorvel_rooms and quorvel_members, read from `rooms` at
// every scrape.
void addRelayGauges(admin::Metrics& metrics, const relay::Registry& rooms);

}  // namespace quorvel::shell
