#pragma once
#include <string>

#include "client/known_servers.h"

namespace quorvel::client {

// What known_servers says about a server whose certificate no trusted authority vouched
// for, by its fingerprint.
struct TrustLookup {
  enum class Kind {
    known,    // remembered with this fingerprint
    unknown,  // not remembered: the person decides (or --accept-new)
    changed,  // remembered with another fingerprint: refused
    failed,   // the file could not be read
  };
  Kind kind = Kind::unknown;
  std::string text;  // changed, failed: the one line that explains it, with the advice
};

// Looks the server `key` ("host:port") up. For a changed identity the text names both
// fingerprints and the line of the file to remove if the change is expected.
TrustLookup lookUpServer(const KnownServers& known, const std::string& key, const std::string& fingerprint);

}  // namespace quorvel::client
