#pragma once
#include <string>

namespace quorvel::net {

// OpenSSL's words for an error code from its queue: "tls: " and the reason, or the whole
// error string when the code has no reason text. Never fails.
std::string openSSLReason(unsigned long code);

}  // namespace quorvel::net
