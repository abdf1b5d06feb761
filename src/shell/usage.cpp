/*
 * Builds the help text and judges leftover positional arguments. helpText() joins a fixed header,
 * the blocks generated from the defined flags, and an epilogue that takes its numbers from the
 * limits constants. printUsage() is the hook that parseCommandLine() installs with setUsage(),
 * while usage() gives the same text without a command line.
 */
#include "shell/usage.h"

#include <string_view>

#include "common/limits.h"
#include "common/quote.h"

namespace quorvel::shell {
namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;
// The epilogue divides as integers, so a limit of 1.5 MB would be shown as 1 without this check.
static_assert(limits::maxMessageBytes % mebibyte == 0, "the help text gives the message limit in whole MB");
static_assert(static_cast<std::uint64_t>(limits::bytesPerSecond) % 1024 == 0, "the help text gives the byte rate in whole KB");

// Cuts off any fraction, so 2.9 becomes "2". std::to_string on the double itself would print six
// decimals, such as "5.000000".
std::string whole(double value) { return std::to_string(static_cast<long long>(value)); }

constexpr std::string_view kHeader =
    "quorvel-server: the server for quorvel, a terminal chat\n"
    "\n"
    "Usage:\n"
    "  quorvel-server [flags]\n"
    "\n"
    "Flags:\n";

// The limits are filled in from their constants, but the port and paths in the examples are plain
// text and must be kept in step with the defaults by hand.
std::string epilogue() {
  std::string out;
  out += "\n";
  out += "Rooms live in memory: joining a room that doesn't exist creates it, and it\n";
  out += "disappears when the last member leaves. The " + quote(limits::defaultRoom) + " room is the exception: it\n";
  out += "starts with the server and exists as long as the server runs. Anyone who\n";
  out += "connects without choosing a room lands there.\n";
  out += "\n";
  out += "Messages larger than " + std::to_string(limits::maxMessageBytes / mebibyte) +
         " MB are refused and that connection is closed. Each\n";
  out += "connection may send " + whole(limits::messagesPerSecond) + " messages a second (bursts of " +
         whole(limits::messageBurst) + ") and " + whole(limits::bytesPerSecond / 1024) + " KB a second;\n";
  out += "above that the server reads it more slowly, so senders are slowed down, not cut\n";
  out += "off. Each IP may hold --max-per-ip connections; use 0 behind a company NAT.\n";
  out += "\n";
  out += "Traffic is encrypted with TLS by default. On first start the server creates\n";
  out += "a self-signed certificate in ~/.config/quorvel/ and prints its fingerprint\n";
  out += "on every start. Clients trust it the first time they connect and refuse a\n";
  out += "different one afterwards, like SSH. Share the fingerprint so people can\n";
  out += "check it. --no-tls serves plain ws:// (testing only).\n";
  out += "\n";
  out += "With a real certificate (Let's Encrypt, your company's CA), pass it with\n";
  out += "--tls-cert and --tls-key. Clients that trust that authority verify it like\n";
  out += "a browser, with no pinning, so renewals just work. The files are reloaded\n";
  out += "when they change, so certbot renewals need no restart.\n";
  out += "\n";
  out += "Examples:\n";
  out += "  quorvel-server                       listen on port 7347, all interfaces\n";
  out += "  quorvel-server --addr :9000          listen on port 9000\n";
  out += "  quorvel-server --addr 10.0.0.5:7347  listen only on the internal network\n";
  out += "  quorvel-server --tls-cert /etc/letsencrypt/live/example.com/fullchain.pem \\\n";
  out += "                 --tls-key  /etc/letsencrypt/live/example.com/privkey.pem\n";
  return out;
}

}  // namespace

std::string helpText(const FlagSet& flags) {
  std::string out(kHeader);
  out += flags::optionBlocks(flags);
  out += epilogue();
  return out;
}

std::string usage() {
  // A throwaway Options gives the flags somewhere to store values; nothing is parsed into it, so
  // it keeps its defaults.
  Options options;
  FlagSet flags;
  defineOptions(flags, options);
  return helpText(flags);
}

void printUsage(FlagSet& flags) { flags.write(helpText(flags)); }

std::optional<int> checkArgs(FlagSet& flags) {
  const std::vector<std::string>& rest = flags.args();
  if (rest.empty()) return std::nullopt;
  // Only the first argument counts: "help foo" prints the help and returns 0, while "foo help" is
  // reported as unknown argument foo.
  if (rest.front() == "help") {
    // The switch must come before usage(), which writes to whichever stream is current; otherwise
    // requested help would end up with the error output.
    flags.setOutput(OutputStream::standardOutput);
    flags.usage();
    return 0;
  }
  flags.write("unknown argument: " + rest.front() + "\n\n");
  flags.usage();
  return 2;
}

}  // namespace quorvel::shell
