#pragma once
#include <optional>
#include <string>

#include "shell/options.h"

namespace quorvel::shell {

// The whole help text of quorvel-server, byte for byte. Never fails.
std::string usage();

// The help text for the options defined on `flags`: the header, one block per
// option in byte-wise order of names, and the epilogue. Never fails.
std::string helpText(const FlagSet& flags);

// The help hook: writes helpText(flags) to the set's current output stream.
void printUsage(FlagSet& flags);

// Looks at the positional arguments left after parsing. Returns nothing when
// there are none. When the first is exactly "help", switches the set's output
// to standard output, prints the help text and returns 0. Otherwise writes
// "unknown argument: <first>", an empty line and the help text to the set's
// output and returns 2.
std::optional<int> checkArgs(FlagSet& flags);

}  // namespace quorvel::shell
