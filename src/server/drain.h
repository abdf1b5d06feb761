#pragma once
// The orderly stop: on SIGTERM or SIGINT, stop accepting, send every member away with a
// WebSocket close and give the connections a while to finish before the process ends. Or,
// without a drain, the stop at once, with one log line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "server/unfinished.h"

namespace boost::asio {
class io_context;
}
namespace quorvel::relay {
struct Relay;
}

namespace quorvel::server {

// The close code and reason members get: they may reconnect elsewhere.
inline constexpr std::uint16_t goingAwayCode = 1001;
inline constexpr std::string_view goingAwayReason = "going away";

struct DrainPlan {
  std::chrono::nanoseconds timeout{0};
  std::function<void()> stopAccepting;  // closes the listening socket
  std::function<void()> announce;       // the caller's own news of the stop (service manager)
  std::function<void()> finished;       // the drain is over: serving ends, successfully
  Unfinished* unfinished = nullptr;
  relay::Relay* relay = nullptr;
};

// Installs handlers for SIGTERM and SIGINT on `loop` (the accepting loop) that run `plan`:
// the first signal starts the drain, which logs a line when it starts and when it ends
// (members closed, members cut at the timeout) and then calls plan.finished; a second
// signal ends the process at once by that signal's default action. Everything runs on
// `loop`, nothing in a signal handler.
void drainOnSignals(boost::asio::io_context& loop, DrainPlan plan);

// The stop without a drain: installs handlers for SIGTERM and SIGINT on `loop` that log one
// line and end the process at once by the signal's default action (open connections are
// cut, as by the signal alone). The line is written on `loop`, not in a signal handler.
void stopOnSignals(boost::asio::io_context& loop);

}  // namespace quorvel::server
