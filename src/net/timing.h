#pragma once
#include <chrono>

#include "common/limits.h"

namespace quorvel::net {

// The durations the writers of one event loop work with, and the clock they read. The server
// always runs with these defaults; tests set their own on a loop of theirs (see LoopTurn),
// so the deadlines of a writer show in milliseconds instead of seconds, and whether a writer
// is still busy follows a clock the test moves.
struct Timing {
  using Clock = std::chrono::steady_clock;
  // When a writer finished writing and when a control reply was queued. Timers (the
  // coalescing window, the write deadline) keep the steady clock.
  Clock::time_point (*now)() = &Clock::now;
  // How long one message write to a member may stay blocked before the member is dropped.
  std::chrono::milliseconds writeTimeout = limits::writeTimeout;
  // How long a control reply (pong, close) may wait for its turn or take to write, and how
  // long closing may wait for the close reply and for the peer's end.
  std::chrono::milliseconds controlTimeout = limits::controlTimeout;
  // How long a busy writer waits when woken before it writes, and how recently a writer
  // must have finished writing to count as busy.
  std::chrono::microseconds coalesceWindow = limits::coalesceWindow;
  std::chrono::microseconds busyWriterSpan = limits::busyWriterSpan;
};

}  // namespace quorvel::net
