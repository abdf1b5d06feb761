#pragma once
// Building the TLSSettings of the two certificate sources. Internal to tlstrust.
#include <memory>

#include "common/result.h"
#include "tlstrust/certificate.h"
#include "tlstrust/reloader.h"
#include "tlstrust/tlstrust.h"

namespace quorvel::tlstrust {

class SettingsFactory {
 public:
  // A server context serving PAIR in every handshake. Fails with "tls: " + OpenSSL's
  // reason when the context can't be made or OpenSSL refuses the pair (for instance a
  // key below its security level).
  static Result<TLSSettings> fixed(std::shared_ptr<const ServerCertificate> pair, KeyLogCallback keyLog);

  // A server context whose certificate callback takes RELOADER's current pair in every
  // handshake; the reloader lives as long as the settings. A handshake whose get() fails
  // is aborted. Fails with "tls: " + OpenSSL's reason when the context can't be made.
  static Result<TLSSettings> reloading(std::shared_ptr<Reloader> reloader, KeyLogCallback keyLog);
};

}  // namespace quorvel::tlstrust
