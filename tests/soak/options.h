#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::soak {

struct Options {
  int durationSeconds = 60;
  int connections = 1500;         // about this many open at once, over both servers
  std::string serverBinary;       // empty: $QUORVEL_BINARY, else quorvel-server beside this program
  std::int64_t maxPerIp = 0;      // 0: chosen from the plan (well above what one address uses)
  std::uint64_t seed = 1;
  bool plain = true;              // run a --no-tls server
  bool tls = true;                // run a TLS server
  bool quiet = false;             // no progress lines
  bool forgedRecords = true;      // faulty TLS members also send records that can't authenticate
};

// Parses the command line; help() is the text for --help. A failure names the argument.
Result<Options> parseOptions(const std::vector<std::string>& args, bool* helpAsked);
std::string helpText();

}  // namespace quorvel::soak
