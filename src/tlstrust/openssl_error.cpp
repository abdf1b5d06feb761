#include <string>

#include <openssl/err.h>

#include "tlstrust/openssl_handles.h"

namespace quorvel::tlstrust {

std::string takeOpenSslReason() {
  // OpenSSL pushes the root cause first and the generic errors of its callers after it,
  // so the first entry says what actually went wrong.
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return {};
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

Error cryptoError(std::string_view what) {
  std::string text(what);
  if (std::string reason = takeOpenSslReason(); !reason.empty()) text.append(": ").append(reason);
  return Error(std::move(text));
}

}  // namespace quorvel::tlstrust
