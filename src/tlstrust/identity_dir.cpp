/*
 * Works out the per-user directory that holds the identity and creates it when it is missing. Dir
 * passes the process environment to identityDir, which gets the base path from userConfigDir,
 * appends its own folder name and has makeDirAll create the result. The environment comes in as a
 * function, so the path rules can be run with other values than the real ones.
 */
#include "tlstrust/identity_dir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "tlstrust/tlstrust.h"

namespace quorvel::tlstrust {
namespace {

// Stops at one character, so "/a//" becomes "/a" but "///" becomes "/" and not an empty path.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> userConfigDir(const EnvLookup& env) {
  const char* home = env("HOME");
  const bool haveHome = home != nullptr && *home != '\0';
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (const char* xdg = env("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return withoutTrailingSlashes(xdg);
  }
  if (!haveHome) return Error("$HOME is not defined");
  return withoutTrailingSlashes(home) + "/.config";
}

Result<void> makeDirAll(const std::string& rawPath, mode_t mode) {
  const std::string path = withoutTrailingSlashes(rawPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fileError("mkdir", path, std::make_error_code(std::errc::not_a_directory));
  }
  // For "/a/b/c" this recurses into "/a/b" and from there into "/a", whose only slash is at 0 and
  // ends the recursion.
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    std::string parent = withoutTrailingSlashes(path.substr(0, slash));
    if (parent != "/") {
      if (auto made = makeDirAll(parent, mode); !made) return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first because the stat call in isDirectory can overwrite errno.
    const int err = errno;
    if (isDirectory(path)) return {};
    return fileError("mkdir", path, std::error_code(err, std::generic_category()));
  }
  return {};
}

Result<std::string> identityDir(const EnvLookup& env) {
  auto base = userConfigDir(env);
  if (!base) return base.error();
  // A base of "/" is dropped, which gives "/quorvel" and not "//quorvel".
  std::string dir = (*base == "/" ? std::string() : *base) + "/quorvel";
  if (auto made = makeDirAll(dir, 0700); !made) return made.error();
  return dir;
}

Result<std::string> Dir() {
  return identityDir([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace quorvel::tlstrust
