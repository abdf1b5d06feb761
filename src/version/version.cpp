/*
 * The choice between the two constants is a pure function of its arguments.
 */
#include "version/version.h"

namespace quorvel::version {
namespace detail {
// Both must be non-null, since String() turns them into views by measuring up to the terminating
// zero.
extern const char* const buildVersion;
extern const char* const moduleVersion;
}  // namespace detail

std::string choose(std::string_view buildVersion, std::string_view moduleVersion) {
  if (!buildVersion.empty()) return std::string(buildVersion);
  if (!moduleVersion.empty() && moduleVersion != "(devel)") return std::string(moduleVersion);
  return "dev";
}

std::string String() { return choose(detail::buildVersion, detail::moduleVersion); }

}  // namespace quorvel::version
