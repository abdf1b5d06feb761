/*
 * Parses a command line into variables owned by the caller. The definition methods record a
 * pointer and a default text for an option, so they must run before parse(). That copies the
 * arguments into rest_ and calls parseOne() until it finishes, meets a help request or fails; each
 * call takes what it used off the front. Flag::set() chooses the converter by the kind of pointer
 * stored and writes only after the conversion succeeded, but options set before a later failure
 * keep their new values. Messages and help collect in two strings, chosen by output().
 */
#include "common/flag_set.h"

#include <cassert>
#include <limits>

#include "common/quote.h"

namespace quorvel::flags {
namespace {

const char* const kParseError = "parse error";
const char* const kRangeError = "value out of range";

// Sets bit 0x20. Other characters change too, but none of them turns into a letter, so comparing
// the result with letters is exact.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores in `text` (unsigned, prefix included) each stand
// between two digits, or between the base prefix and a digit.
bool underscoresWellPlaced(std::string_view text) {
  enum class Last { start, digit, underscore, other };
  Last last = Last::start;
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    last = Last::digit;  // the prefix counts as a digit for a separator after it
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      last = Last::digit;
    } else if (c == '_') {
      // Last::start is refused here as well, so both "_1" and "1__2" fail.
      if (last != Last::digit) return false;
      last = Last::underscore;
    } else {
      if (last == Last::underscore) return false;
      last = Last::other;
    }
  }
  // An underscore at the very end has no digit after it: "1_" fails.
  return last != Last::underscore;
}

// The unsigned part of an integer, base taken from its prefix. Digits are read
// left to right and the range is reported as soon as the value read so far no
// longer fits in 64 bits, before any later malformation is seen.
Result<std::uint64_t> parseUnsigned(std::string_view text) {
  if (text.empty()) return Error(kParseError);
  // The prefix is cut off below, but the underscore check needs it to accept "0x_1f".
  const std::string_view whole = text;
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone falls through to octal, where 'x'
    // is no digit and gives a parse error.
    if (text.size() >= 3 && lower(text[1]) == 'b') {
      base = 2, text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'x') {
      base = 16, text.remove_prefix(2);
    } else {
      // For "0" this leaves nothing to read, and the value stays 0.
      base = 8, text.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest value that overflows when multiplied by the base. For base 10 it is
  // 1844674407370955162, since ten times that is 18446744073709551620, five above the maximum.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t value = 0;
  bool underscores = false;
  for (const char c : text) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return Error(kParseError);
    }
    // Letters count from 10 up to 35, so this one test refuses 'a' in decimal, 'g' in hex and '8'
    // in octal.
    if (digit >= base) return Error(kParseError);
    if (value >= cutoff) return Error(kRangeError);
    value *= base;
    const std::uint64_t next = value + digit;
    // The product fitted, but adding the digit may still wrap: 18446744073709551610 plus 6 becomes
    // 0, which is smaller than the product.
    if (next < value) return Error(kRangeError);
    value = next;
  }
  if (underscores && !underscoresWellPlaced(whole)) return Error(kParseError);
  return value;
}

std::string int64Text(std::int64_t value) { return std::to_string(value); }

// Nanoseconds per unit of a duration's number, or 0 for an unknown unit.
std::uint64_t unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different characters; both are
  // accepted, and durationText() writes the first.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return 60ull * 1000 * 1000 * 1000;
  if (unit == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "12.5" of a number with its fraction, as nanoseconds for `unit` ns each; nullopt when the
// whole part alone passes 2^63.
std::optional<std::uint64_t> scaled(std::string_view whole, std::string_view fraction, std::uint64_t unit) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  for (char c : whole) {
    if (value > (kLimit - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Tested by division before the multiplication, which could otherwise wrap unnoticed.
  if (value > kLimit / unit) return std::nullopt;
  value *= unit;
  // The fraction adds less than one unit, exactly; digits past the 18th are dropped.
  std::uint64_t digits = 0, scale = 1;
  // Eighteen digits keep both `digits` and `scale` (at most 10^18) within 64 bits.
  for (char c : fraction.substr(0, 18)) {
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    scale *= 10;
  }
  __extension__ using Wide = unsigned __int128;  // digits * unit may pass 64 bits
  // For "1.5m", digits is 5 and scale 10, so half of 60,000,000,000 is added and the result is 90
  // seconds. Division rounds down: "0.5ns" gives 0.
  value += static_cast<std::uint64_t>(static_cast<Wide>(digits) * unit / scale);
  if (value > kLimit) return std::nullopt;
  return value;
}

// The digits of `value` / `divisor` with its fraction, trailing zeros dropped.
std::string decimal(std::uint64_t value, std::uint64_t divisor) {
  // Long division, one digit a turn; `divisor` must be a power of ten. 1050 / 1000 gives "1", then
  // the digits "050", which end as "1.05": leading zeros count and stay.
  std::string out = std::to_string(value / divisor);
  std::uint64_t rest = value % divisor;
  if (rest == 0) return out;
  std::string digits;
  for (std::uint64_t d = divisor / 10; d > 0; d /= 10) {
    digits += static_cast<char>('0' + rest / d);
    rest %= d;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

Result<std::int64_t> parseInt64(std::string_view text) {
  if (text.empty()) return Error(kParseError);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so a second one, as in "+-5", is a parse error, and so is a sign
  // with nothing after it.
  Result<std::uint64_t> magnitude = parseUnsigned(text);
  if (!magnitude) return magnitude.error();
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // 2^63 itself is valid only with a minus sign, as the lowest 64-bit value.
  if (!negative && *magnitude >= kCutoff) return Error(kRangeError);
  if (negative && *magnitude > kCutoff) return Error(kRangeError);
  if (negative) {
    // -2^63 has no positive twin, so negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~*magnitude + 1);
  }
  return static_cast<std::int64_t>(*magnitude);
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  if (text.empty()) return Error(kParseError);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Error(kParseError);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  // Each turn reads one number with its unit and adds it to the total. Units may come in any order
  // and may repeat.
  while (!text.empty()) {
    std::size_t i = 0;
    while (i < text.size() && isDigit(text[i])) ++i;
    std::string_view whole = text.substr(0, i);
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      std::size_t start = ++i;
      while (i < text.size() && isDigit(text[i])) ++i;
      fraction = text.substr(start, i - start);
    }
    // One side of the point may be missing, as in "1.s" or ".5s", but not both.
    if (whole.empty() && fraction.empty()) return Error(kParseError);
    // The unit runs up to the next digit or point, which is how "1m30s" splits into "1m" and
    // "30s". A space becomes part of the unit and makes it unknown.
    std::size_t unitStart = i;
    while (i < text.size() && text[i] != '.' && !isDigit(text[i])) ++i;
    const std::uint64_t unit = unitNanoseconds(text.substr(unitStart, i - unitStart));
    if (unit == 0) return Error(kParseError);
    std::optional<std::uint64_t> part = scaled(whole, fraction, unit);
    // `total` never passes kLimit, so the subtraction can't wrap, whereas adding first and
    // comparing afterwards would need more care.
    if (!part || *part > kLimit - total) return Error(kRangeError);
    total += *part;
    text.remove_prefix(i);
  }
  // A total of exactly 2^63 fits only when negated.
  if (!negative && total == kLimit) return Error(kRangeError);
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string durationText(std::chrono::nanoseconds value) {
  const std::int64_t count = value.count();
  // The lowest count has no positive counterpart in signed form, so the magnitude is taken in
  // unsigned arithmetic.
  std::uint64_t n = count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string sign = count < 0 ? "-" : "";
  constexpr std::uint64_t second = 1000 * 1000 * 1000;
  if (n == 0) return "0s";
  if (n < 1000) return sign + std::to_string(n) + "ns";
  if (n < 1000 * 1000) return sign + decimal(n, 1000) + "\u00b5s";
  if (n < second) return sign + decimal(n, 1000 * 1000) + "ms";
  std::string out = sign;
  const std::uint64_t hours = n / (3600 * second), minutes = n / (60 * second) % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are shown, minutes are too, even when zero: 3600 seconds become "1h0m0s", and 90.5
  // seconds "1m30.5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + decimal(n % (60 * second), second) + "s";
}

Result<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Error(kParseError);
}

// The variant holds a pointer to the caller's variable, so get_if yields a pointer to that
// pointer, and storing takes two dereferences.
Result<void> Flag::set(std::string_view value) const {
  if (bool* const* b = std::get_if<bool*>(&target)) {
    Result<bool> parsed = parseBool(value);
    if (!parsed) return parsed.error();
    **b = *parsed;
  } else if (std::int64_t* const* n = std::get_if<std::int64_t*>(&target)) {
    Result<std::int64_t> parsed = parseInt64(value);
    if (!parsed) return parsed.error();
    **n = *parsed;
  } else if (std::chrono::nanoseconds* const* d = std::get_if<std::chrono::nanoseconds*>(&target)) {
    Result<std::chrono::nanoseconds> parsed = parseDuration(value);
    if (!parsed) return parsed.error();
    // parseDuration() accepts a minus sign, so option values are held to zero or more here.
    if (parsed->count() < 0) return Error("negative duration");
    **d = *parsed;
  } else if (const ListTarget* list = std::get_if<ListTarget>(&target)) {
    // The check's own error text is passed on, and a refused value is not added to the list.
    if (list->check) {
      if (Result<void> checked = list->check(value); !checked) return checked.error();
    }
    list->values->emplace_back(value);
  } else {
    *std::get<std::string*>(target) = std::string(value);
  }
  return {};
}

void FlagSet::define(std::string name, std::string help, std::string defaultText, Flag::Target target) {
  assert(flags_.count(name) == 0 && "option defined twice");
  // `name` is copied here because the next line moves it into the map key.
  Flag flag{name, std::move(help), std::move(defaultText), std::move(target)};
  flags_.insert_or_assign(std::move(name), std::move(flag));
}

void FlagSet::boolVar(bool& target, std::string name, std::string help) {
  define(std::move(name), std::move(help), target ? "true" : "false", &target);
}

void FlagSet::int64Var(std::int64_t& target, std::string name, std::string help) {
  define(std::move(name), std::move(help), int64Text(target), &target);
}

void FlagSet::stringVar(std::string& target, std::string name, std::string help) {
  define(std::move(name), std::move(help), target, &target);
}

void FlagSet::durationVar(std::chrono::nanoseconds& target, std::string name, std::string help) {
  define(std::move(name), std::move(help), durationText(target), &target);
}

void FlagSet::stringListVar(std::vector<std::string>& target, std::string name, std::string help,
                            std::function<Result<void>(std::string_view)> check) {
  // The empty default text makes optionBlocks() leave out the default line.
  define(std::move(name), std::move(help), "", ListTarget{&target, std::move(check)});
}

void FlagSet::usage() {
  // The hook gets this set, so that it can list flags() and answer through write().
  if (usage_) usage_(*this);
}

void FlagSet::write(std::string_view text) {
  (output() == OutputStream::standardOutput ? stdoutText_ : stderrText_).append(text);
}

const std::string& FlagSet::written(OutputStream stream) const {
  return stream == OutputStream::standardOutput ? stdoutText_ : stderrText_;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_ = args;
  for (;;) {
    Result<Step> step = parseOne();
    // The message is written before the help text, and parsing stops at the first error.
    if (!step) {
      write(step.error().message());
      write("\n");
      usage();
      return Outcome::failed;
    }
    if (*step == Step::finished) return Outcome::parsed;
    // parseOne() has already called usage() for this step, so the help text isn't written twice.
    if (*step == Step::help) return Outcome::helpRequested;
  }
}

Result<FlagSet::Step> FlagSet::parseOne() {
  if (rest_.empty()) return Step::finished;
  // A copy, because erasing the front of rest_ below would invalidate a reference.
  const std::string arg = rest_.front();
  // The first argument that is no option, a lone "-" included, ends parsing and stays in rest_
  // with all that follow.
  if (arg.size() < 2 || arg[0] != '-') return Step::finished;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" itself ends the options and is dropped
      rest_.erase(rest_.begin());
      return Step::finished;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + arg);

  rest_.erase(rest_.begin());
  std::optional<std::string> value;
  // Only the first "=" splits: "--a=b=c" sets a to "b=c". "--a=" gives an empty value, which is
  // not the same as none.
  if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  const auto found = flags_.find(name);
  // Help is considered only after the lookup fails, so a program may define an option named "h" or
  // "help" of its own.
  if (found == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return Step::help;
    }
    return Error("flag provided but not defined: -" + name);
  }
  const Flag& flag = found->second;

  // A switch takes a value only through "=". In "-v false", v becomes true and "false" ends the
  // parse as a positional argument.
  if (flag.isSwitch()) {
    if (!value) {
      *std::get<bool*>(flag.target) = true;
      return Step::consumed;
    }
    if (Result<void> set = flag.set(*value); !set) {
      return Error("invalid boolean value " + quote(*value) + " for -" + name + ": " + set.error().message());
    }
    return Step::consumed;
  }

  if (!value) {
    if (rest_.empty()) return Error("flag needs an argument: -" + name);
    // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
    value = rest_.front();
    rest_.erase(rest_.begin());
  }
  if (Result<void> set = flag.set(*value); !set) {
    return Error("invalid value " + quote(*value) + " for flag -" + name + ": " + set.error().message());
  }
  return Step::consumed;
}

std::string optionBlocks(const FlagSet& flags) {
  // Pads but never cuts: a name longer than the width pushes its help text to the right.
  auto padded = [](std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
  };
  std::string out;
  for (const auto& [name, flag] : flags.flags()) {
    out += "  --" + padded(name, 8) + " " + flag.help + "\n";
    if (flag.defaultText.empty()) continue;
    // Two spaces, ten of padding and one more make 13 columns, the same as "  --", eight for the
    // name and a space above, so the default lines up with the help.
    out += "  " + padded("", 10) + " default: ";
    out += flag.defaultText == "false" ? std::string("off") : flag.defaultText;
    out += "\n";
  }
  return out;
}

}  // namespace quorvel::flags
