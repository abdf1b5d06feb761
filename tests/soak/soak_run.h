#pragma once
#include "soak/options.h"

namespace quorvel::soak {

// Runs the whole soak as the options say and prints its summary to standard output and
// progress to standard error. Returns the exit status: 0 no violation, 1 violations, 2 the
// soak couldn't run (a server didn't start, the stable members couldn't join).
int runSoak(const Options& options);

}  // namespace quorvel::soak
