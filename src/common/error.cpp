/*
 * Builds error values whose messages put the context before the reason, from another error or a
 * system error code.
 */
#include "common/error.h"

#include <cctype>

namespace quorvel {

Error Error::wrap(std::string_view context, Error cause) {
  // The message is read before the next line moves `cause` away.
  Error e(std::string(context) + ": " + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string systemReason(const std::error_code& ec) {
  std::string text = ec.message();
  // tolower() is undefined for negative values other than EOF, hence the unsigned cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error fileError(std::string_view op, std::string_view path, const std::error_code& ec) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(systemReason(ec));
  return Error(std::move(text));
}

}  // namespace quorvel
