#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::broker {

// Appends one command in RESP to `out` (hiredis's redisFormatCommandArgv): the arguments are
// binary-safe.
void appendCommand(std::string& out, std::initializer_list<std::string_view> args);

}  // namespace quorvel::broker
