#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tlstrust/identity_dir.h"

namespace quorvel::client {

// One remembered server: its fingerprint and the line (counted from 1) that holds it.
struct KnownServer {
  std::string fingerprint;
  std::size_t line = 0;
};

// Looks `key` ("host:port") up in the text of a known_servers file: lines of
// "host:port SHA256:..." (blank lines, lines starting with '#' and malformed lines are
// skipped). The first matching line wins. Pure.
std::optional<KnownServer> findKnownServer(std::string_view content, std::string_view key);

// The file's line for a server, line feed included.
std::string knownServerLine(std::string_view key, std::string_view fingerprint);

// The known_servers file of one configuration directory.
class KnownServers {
 public:
  // The file in the identity directory (created if missing) of the environment `env`.
  static Result<KnownServers> open(const tlstrust::EnvLookup& env);
  explicit KnownServers(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // What the file says about `key`; a missing file knows nothing.
  Result<std::optional<KnownServer>> lookup(std::string_view key) const;
  // Adds a line for `key` unless the file already holds the same one. The whole file is
  // rewritten atomically (temporary file, fsync, rename) with mode 0600, under an exclusive
  // lock on a lock file beside it, so that concurrent clients keep each other's lines.
  Result<void> remember(std::string_view key, std::string_view fingerprint) const;

 private:
  std::string path_;
};

}  // namespace quorvel::client
