#pragma once
#include <string_view>

namespace quorvel::log {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in one
// write(2) under a process-wide lock, so lines of different tasks never interleave.
// The line feed is added only when the message does not already end with one.
void line(std::string_view message);

// line(message), then _exit(1) at once: no destructors, no clean-up.
[[noreturn]] void fatal(std::string_view message);

// The line as line() would write it, for a given time (tests).
std::string_view::size_type formatPrefix(char* out, long long unixSeconds);

}  // namespace quorvel::log
