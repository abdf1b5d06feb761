#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "soak/options.h"
#include "soak/soak_run.h"

int main(int argc, char** argv) {
  // OpenSSL writes with write(): a peer the server has just dropped would otherwise end the
  // whole soak by SIGPIPE instead of being counted as the drop it is.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  auto options = quorvel::soak::parseOptions(args, &help);
  if (help) {
    std::fputs(quorvel::soak::helpText().c_str(), stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "quorvel-soak: %s\n\n%s", options.error().message().c_str(), quorvel::soak::helpText().c_str());
    return 2;
  }
  return quorvel::soak::runSoak(*options);
}
