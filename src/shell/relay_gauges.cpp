/*
 * Registers two gauges whose callbacks keep a reference to the registry and take a new census per
 * call, so the registry must outlive them.
 */
#include "shell/relay_gauges.h"

namespace quorvel::shell {

void addRelayGauges(admin::Metrics& metrics, const relay::Registry& rooms) {
  metrics.addGauge("quorvel_rooms", "Rooms, the permanent room included.",
                   [&rooms] { return static_cast<double>(rooms.census().rooms); });
  metrics.addGauge("quorvel_members", "Members in all rooms.",
                   [&rooms] { return static_cast<double>(rooms.census().members); });
}

}  // namespace quorvel::shell
