#pragma once
#include <string>
#include <string_view>

namespace quorvel {

// The %q form of a text: in double quotes, with a backslash before an embedded
// double quote or backslash, and escapes (\n, \t, \x00, \u00a0, ...) for control
// characters, non-printable characters and bytes that are not valid UTF-8.
std::string quote(std::string_view text);

}  // namespace quorvel
