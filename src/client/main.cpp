// quorvel: the terminal client. Reads its options, then chats until the user leaves.
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/run_chat.h"
#include "client/known_servers.h"
#include "client/options.h"
#include "common/write_all.h"
#include "version/version.h"

namespace {

using namespace quorvel;

// Tries the name of the login session, then the password entry of the effective user, then USER.
// The result is empty when none of them gives a name.
std::string loginName() {
  char name[256];
  if (::getlogin_r(name, sizeof name) == 0 && name[0] != '\0') return name;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  if (const char* user = std::getenv("USER"); user != nullptr) return user;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A server that vanishes mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The line editor reads and measures characters by the user's locale (UTF-8 input).
  std::setlocale(LC_CTYPE, "");

  // Skips the program name. With argc 0 both ends of the range are argv, so the list is empty
  // instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  client::CommandLine commandLine = client::parseCommandLine(args);
  // -1 means go on. For 0 or 2 the parser has only collected its text, so it is printed here,
  // before leaving.
  if (commandLine.exitStatus >= 0) {
    writeAll(STDOUT_FILENO, commandLine.toStdout);
    writeAll(STDERR_FILENO, commandLine.toStderr);
    return commandLine.exitStatus;
  }
  if (commandLine.options.version) {
    writeAll(STDOUT_FILENO, "quorvel " + version::String() + "\n");
    return 0;
  }

  client::ChatSettings settings;
  settings.options = commandLine.options;
  if (settings.options.alias.empty()) settings.options.alias = loginName();
  settings.interactive = ::isatty(STDIN_FILENO) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  // NO_COLOR counts only when it has a value; set but empty, it leaves colour on.
  settings.colour = ::isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || noColor[0] == '\0');
  // Only TLS needs the file of known servers, so with --no-tls a missing configuration directory
  // does not stop the client.
  if (!settings.options.noTLS) {
    auto known = client::KnownServers::open([](const char* name) { return std::getenv(name); });
    if (!known) {
      writeAll(STDERR_FILENO, "quorvel: cannot find the configuration directory: " + known.error().message() + "\n");
      return 1;
    }
    settings.knownServersPath = known->path();
  }
  return client::runChat(settings);
}
