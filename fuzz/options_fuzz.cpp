// libFuzzer target for the option parser: the command line is the input split at NUL bytes.
// Besides crashes and sanitizer reports it checks the parser's promises: an exit status of
// -1, 0 or 2 with the text that goes with it, and integers that print and parse back to the
// same value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "shell/options.h"

namespace {

namespace shell = quorvel::shell;

void check(bool ok, const char* what) { quorvel::fuzz::check(ok, "options_fuzz", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t pos = 0; pos <= input.size();) {
    const std::size_t nul = std::min(input.find('\0', pos), input.size());
    args.emplace_back(input.substr(pos, nul - pos));
    pos = nul + 1;
  }

  const shell::CommandLine line = shell::parseCommandLine(args);
  check(line.exitStatus == -1 || line.exitStatus == 0 || line.exitStatus == 2, "exit status");
  if (line.exitStatus == -1) check(line.toStdout.empty() && line.toStderr.empty(), "text printed on success");
  if (line.exitStatus == 2) check(!line.toStderr.empty() && line.toStdout.empty(), "failure without a message");
  if (line.exitStatus == 0) check(line.toStdout.empty() != line.toStderr.empty(), "help on both streams");

  for (const std::string& arg : args) {
    if (auto value = shell::parseInt64(arg)) {
      auto again = shell::parseInt64(std::to_string(*value));
      check(again && *again == *value, "an integer does not parse back from its decimal form");
    }
    if (auto duration = quorvel::flags::parseDuration(arg)) {
      auto again = quorvel::flags::parseDuration(quorvel::flags::durationText(*duration));
      check(again && *again == *duration, "a duration does not parse back from its text");
    }
    if (auto flag = shell::parseBool(arg)) {
      check(shell::parseBool(*flag ? "true" : "false").value() == *flag, "a boolean does not parse back");
    }
  }
  return 0;
}
