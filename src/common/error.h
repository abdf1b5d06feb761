#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel {

// A failure as a value: a message, and optionally the error it wraps.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: <cause message>", with the cause kept reachable.
  static Error wrap(std::string_view context, Error cause);

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The system's description of an error code, first letter in lower case
// ("no such file or directory").
std::string systemReason(const std::error_code& ec);

// "OP PATH: reason", e.g. fileError("open", "/x", ec) -> "open /x: no such file or directory".
Error fileError(std::string_view op, std::string_view path, const std::error_code& ec);

}  // namespace quorvel
