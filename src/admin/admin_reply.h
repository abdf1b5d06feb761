#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "admin/metrics.h"

namespace quorvel::admin {

// The whole reply (head and body; the connection closes after it) to what an admin
// connection has sent so far, or nothing while its request head is incomplete and shorter
// than limits::adminMaxHeadBytes. `scanned` carries the parser's progress between calls;
// start it at 0.
std::optional<std::string> adminReply(std::string_view received, std::size_t& scanned, const Metrics& metrics);

}  // namespace quorvel::admin
