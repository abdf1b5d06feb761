#include <cerrno>
#include <sys/stat.h>

#include "tlstrust/fingerprint.h"
#include "tlstrust/generate.h"
#include "tlstrust/key_pair.h"
#include "tlstrust/settings.h"
#include "tlstrust/tlstrust.h"

namespace quorvel::tlstrust {

Result<SelfSignedConfig> ServerConfig(const std::string& dir, KeyLogCallback keyLog) {
  const std::string base = (dir.empty() || dir.back() == '/') ? dir : dir + "/";
  const std::string certPath = base + "server.crt";
  const std::string keyPath = base + "server.key";

  // Only a missing certificate means "not generated yet"; any other trouble with it is
  // for loading to report.
  struct stat st {};
  if (::stat(certPath.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = generate(certPath, keyPath); !made) {
      return Error::wrap("generating the server certificate", made.error());
    }
  }

  auto pair = loadKeyPair(certPath, keyPath);
  if (!pair) return pair.error();
  // Taken from the pair as loaded from disk, also right after a generation.
  std::string fingerprint = Fingerprint((*pair)->leaf);
  auto settings = SettingsFactory::fixed(std::move(*pair), keyLog);
  if (!settings) return settings.error();
  return SelfSignedConfig{std::move(*settings), std::move(fingerprint)};
}

}  // namespace quorvel::tlstrust
