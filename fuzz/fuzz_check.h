#pragma once
// What every fuzz target uses to report a broken promise: a message, then abort(), which
// libFuzzer records as a crash together with the input.
#include <cstdio>
#include <cstdlib>

namespace quorvel::fuzz {

inline void check(bool ok, const char* target, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
  }
}

}  // namespace quorvel::fuzz
