/*
 * Compares the fingerprint a server presents with the one remembered under its key and returns a
 * verdict, with an explanation when the identity changed or the lookup failed.
 */
#include "client/trust.h"

namespace quorvel::client {

TrustLookup lookUpServer(const KnownServers& known, const std::string& key, const std::string& fingerprint) {
  Result<std::optional<KnownServer>> entry = known.lookup(key);
  // An unreadable file is kept apart from a missing entry, so it never passes for a first visit.
  if (!entry) return {TrustLookup::Kind::failed, "cannot read the known servers: " + entry.error().message()};
  if (!*entry) return {TrustLookup::Kind::unknown, {}};
  if ((*entry)->fingerprint == fingerprint) return {TrustLookup::Kind::known, {}};
  return {TrustLookup::Kind::changed,
          "the server at " + key + " presents a different identity than before: stored " + (*entry)->fingerprint +
              ", presented " + fingerprint + "; this may be an attack; if the change is expected, remove line " +
              std::to_string((*entry)->line) + " of " + known.path() + " and connect again"};
}

}  // namespace quorvel::client
