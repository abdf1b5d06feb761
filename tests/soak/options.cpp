/*
 * Turns the command line into an Options value and holds the help text. parseOptions() walks the
 * arguments once, starting from the defaults in options.h; an option that takes a value pulls in
 * the next argument, and numeric ones go through number(), which checks form and range together.
 * The first error ends the parse, while a repeated option keeps its last value.
 */
#include "soak/options.h"

#include <charconv>

namespace quorvel::soak {
namespace {

// The whole text must be a number: "60s" stops at the s and is refused, as are an empty text, a
// leading space or plus sign, and a value too large for T. Both bounds are themselves allowed.
template <class T>
Result<T> number(const std::string& name, const std::string& text, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return Error("invalid value \"" + text + "\" for " + name);
  }
  return value;
}

}  // namespace

// The defaults shown for --duration, --connections and --seed are typed in here and set in
// options.h, so a change has to be made in both.
std::string helpText() {
  return "usage: quorvel-soak [options]\n"
         "Runs thousands of loopback connections with faults against the real server binary and\n"
         "checks that every message reached every member that kept reading exactly once, in one\n"
         "order per room, and that descriptors, address slots and memory come back afterwards.\n"
         "Exit status 0: no violation; 1: a violation; 2: the soak itself could not run.\n"
         "\n"
         "  --duration SECONDS   how long the faults and the load run (default 60)\n"
         "  --connections N      about how many connections are open at once (default 1500)\n"
         "  --server-binary PATH the server to test (default: $QUORVEL_BINARY, else\n"
         "                       quorvel-server in this program's directory)\n"
         "  --max-per-ip N       the servers' --max-per-ip (default: 3 times what one address uses)\n"
         "  --seed N             seed of the random choices (default 1)\n"
         "  --plain-only         only a --no-tls server\n"
         "  --tls-only           only a TLS server\n"
         "  --no-forged-records  faulty TLS members never send a record that fails authentication\n"
         "                       (by default some do, and only their own connection may end)\n"
         "  --quiet              no progress lines, only the summary\n";
}

Result<Options> parseOptions(const std::vector<std::string>& args, bool* helpAsked) {
  Options options;
  *helpAsked = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moving i makes the loop skip the value, whatever it looks like: in "--server-binary --quiet"
    // the path is "--quiet". arg still refers to the option, so later errors name it.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Error(arg + " needs a value");
      return args[++i];
    };
    // Arguments after this one aren't looked at, but a wrong one before it has already returned
    // its error with helpAsked false.
    if (arg == "--help" || arg == "-h") {
      *helpAsked = true;
      return options;
    } else if (arg == "--duration") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<int>(arg, *v, 1, 24 * 3600);
      if (!n) return n.error();
      options.durationSeconds = *n;
    } else if (arg == "--connections") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<int>(arg, *v, 100, 8000);
      if (!n) return n.error();
      options.connections = *n;
    } else if (arg == "--server-binary") {
      auto v = value();
      if (!v) return v.error();
      options.serverBinary = *v;
    } else if (arg == "--max-per-ip") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<std::int64_t>(arg, *v, 1, 5000);
      if (!n) return n.error();
      options.maxPerIp = *n;
    } else if (arg == "--seed") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<std::uint64_t>(arg, *v, 0, UINT64_MAX);
      if (!n) return n.error();
      options.seed = *n;
    } else if (arg == "--plain-only") {
      options.tls = false;
    } else if (arg == "--tls-only") {
      options.plain = false;
    } else if (arg == "--no-forged-records") {
      options.forgedRecords = false;
    } else if (arg == "--forged-records") {
      options.forgedRecords = true;  // the default; still accepted from earlier command lines
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return Error("unknown argument: " + arg);
    }
  }
  // Tested after the loop, so the order of the two flags doesn't matter.
  if (!options.plain && !options.tls) return Error("--plain-only and --tls-only exclude each other");
  return options;
}

}  // namespace quorvel::soak
