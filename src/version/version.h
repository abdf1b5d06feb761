#pragma once
#include <string>
#include <string_view>

namespace quorvel::version {

// The version text: the build's own version, else the module version the build
// recorded (unless empty or "(devel)"), else "dev".
std::string String();

// The fall-back rule itself, separated so it can be tested with any inputs.
std::string choose(std::string_view buildVersion, std::string_view moduleVersion);

}  // namespace quorvel::version
