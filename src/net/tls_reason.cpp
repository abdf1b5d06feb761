/*
 * Puts OpenSSL error codes into words, using a local buffer so that threads share no text storage.
 */
#include "net/tls_reason.h"

#include <openssl/err.h>

namespace quorvel::net {

std::string openSSLReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return std::string("tls: ") + reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace quorvel::net
