#pragma once
// A command-line option set with the conventions every program of the project
// shares: -name and --name alike, values as -name=value or -name value, switches,
// "--" ending the options, -h/--help, and the error texts of a failed parse.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace quorvel::flags {

// The two streams the option set can write to.
enum class OutputStream { standardOutput, standardError };

// Where a repeatable option keeps its values: each occurrence is checked by `check` (when
// set) and appended to `values`.
struct ListTarget {
  std::vector<std::string>* values = nullptr;
  std::function<Result<void>(std::string_view)> check;
};

// One defined option: its storage, help text and the text form of its value at
// the time it was defined.
struct Flag {
  using Target = std::variant<bool*, std::int64_t*, std::string*, std::chrono::nanoseconds*, ListTarget>;
  std::string name;
  std::string help;
  std::string defaultText;
  Target target;

  // A switch never takes the next argument as its value.
  bool isSwitch() const { return std::holds_alternative<bool*>(target); }
  // Converts `value` to the option's kind and stores it. Fails with "parse error"
  // or "value out of range"; the stored value is left alone then.
  Result<void> set(std::string_view value) const;
};

// An option set: defined options, the parse of an argument list, the positional
// arguments left over, and an output stream that collects text instead of
// writing it, so that parsing stays free of I/O.
class FlagSet {
 public:
  // What parse() ended with.
  enum class Outcome { parsed, helpRequested, failed };
  using UsageHook = std::function<void(FlagSet&)>;

  // Define an option stored in `target`; its default text is taken from the
  // current value of `target`. `target` must outlive every parse(). Defining a
  // name twice is a programming error (asserted).
  void boolVar(bool& target, std::string name, std::string help);
  void int64Var(std::int64_t& target, std::string name, std::string help);
  void stringVar(std::string& target, std::string name, std::string help);
  // A duration in the form parseDuration() reads; never negative.
  void durationVar(std::chrono::nanoseconds& target, std::string name, std::string help);
  // A repeatable text option: every occurrence adds a value (after `check`, when given, has
  // accepted it); the default text is empty.
  void stringListVar(std::vector<std::string>& target, std::string name, std::string help,
                     std::function<Result<void>(std::string_view)> check = {});

  // The hook that prints the help text; called for -h and its variants and after
  // each parse failure. Without a hook nothing is printed.
  void setUsage(UsageHook hook) { usage_ = std::move(hook); }
  void usage();

  // Parses `args` (the arguments after the program name). On a failure the
  // message and a line feed, then the help text, go to the output stream and
  // the result is `failed`; for -h, -help, --h and --help the help text goes
  // there and the result is `helpRequested`. Arguments left after parsing
  // stopped are in args().
  Outcome parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return rest_; }

  // The options, sorted byte-wise by name.
  const std::map<std::string, Flag>& flags() const { return flags_; }

  // The current output stream: standard error until set otherwise.
  OutputStream output() const { return output_.value_or(OutputStream::standardError); }
  void setOutput(OutputStream stream) { output_ = stream; }
  // Appends `text` to what was written to the current output stream.
  void write(std::string_view text);
  // All text written to `stream` so far.
  const std::string& written(OutputStream stream) const;

 private:
  enum class Step { consumed, finished, help };
  void define(std::string name, std::string help, std::string defaultText, Flag::Target target);
  Result<Step> parseOne();

  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::optional<OutputStream> output_;
  std::string stdoutText_;
  std::string stderrText_;
  UsageHook usage_;
};

// The option blocks of a help text, in byte-wise order of names: "  --NAME" padded
// to ten characters after the indent, a space and the help, then, unless the
// default is empty, a line "default: VALUE" under the help ("off" for a switch
// that is off). Never fails.
std::string optionBlocks(const FlagSet& flags);

// The integer form of option values: optional sign, then decimal digits or a
// base prefix (0x/0X, 0o/0O, 0b/0B; a bare leading 0 means octal) and digits,
// with single underscores between digits or after the prefix. Fails with
// "parse error" when malformed, "value out of range" outside signed 64 bits.
Result<std::int64_t> parseInt64(std::string_view text);

// A duration: "0", or an optional sign and a sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as
// "10s", "1.5h", "1m30s" or "500ms". Fails with "parse error" when malformed, "value out of
// range" beyond signed 64 bits of nanoseconds.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
// The text form of a duration, the shortest that parseDuration() reads back: "0s", "500ms",
// "10s", "1m30s", "1h0m0s", "1.5s".
std::string durationText(std::chrono::nanoseconds value);

// "1", "t", "T", "TRUE", "true", "True" and their false twins; anything else
// fails with "parse error".
Result<bool> parseBool(std::string_view text);

}  // namespace quorvel::flags
