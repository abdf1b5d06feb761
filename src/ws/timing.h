#pragma once
#include <chrono>

#include "common/limits.h"

namespace quorvel::ws {

// The durations the writers of one event loop work with. The server always runs with these
// defaults; tests set their own on a loop of theirs (see WriterQueue), so the deadlines of a
// writer show in milliseconds instead of seconds.
struct Timing {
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

}  // namespace quorvel::ws
