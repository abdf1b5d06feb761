#pragma once
// The identity directory: where it is and how it comes into existence.
#include <functional>
#include <string>
#include <sys/types.h>

#include "common/result.h"

namespace quorvel::tlstrust {

// Looks up an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The per-user configuration directory by the platform's rule (Linux and other Unix-like
// systems: an absolute XDG_CONFIG_HOME, else HOME + "/.config"; macOS: HOME +
// "/Library/Application Support"), without a trailing slash. Fails with "$HOME is not
// defined" when HOME is needed and unset or empty. Creates nothing.
Result<std::string> userConfigDir(const EnvLookup& env);

// Dir() with the environment given: userConfigDir + "/quorvel", created by makeDirAll.
Result<std::string> identityDir(const EnvLookup& env);

// Creates PATH and its missing ancestors (outermost first) with MODE (reduced by the
// umask). An existing directory is left as it is; a non-directory in the way fails with
// "mkdir PATH: not a directory"; a failed creation fails with "mkdir PATH: reason" unless
// the directory exists by then (made by another process meanwhile).
Result<void> makeDirAll(const std::string& path, mode_t mode);

}  // namespace quorvel::tlstrust
