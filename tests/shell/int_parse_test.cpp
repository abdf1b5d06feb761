/*
 * Runs tables of texts through the shell's integer, boolean and duration parsers and checks either
 * the value or the exact error message. A row without a value expects a failure, so zero and false
 * remain ordinary results. Integers run as one parameterized test per row, while booleans and
 * durations loop over their rows inside a single test. Durations are also printed back, which pins
 * down the printed form along with the parsed one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "shell/options.h"

namespace quorvel::shell {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The negative side reaches one further than this: 9223372036854775808 is out of range, but with a
// minus sign it is exactly kMin.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct IntCase {
  std::string text;
  std::optional<std::int64_t> value;  // nullopt: fails with `error`
  std::string error = "";
};

// The brackets make empty text and outer spaces visible in a failure, as in [] or [ 5].
void PrintTo(const IntCase& c, std::ostream* os) { *os << "[" << c.text << "]"; }

class ParseInt64Test : public testing::TestWithParam<IntCase> {};

TEST_P(ParseInt64Test, Converts) {
  const IntCase& c = GetParam();
  Result<std::int64_t> got = parseInt64(c.text);
  // Tests whether a value is expected, not whether it is nonzero: the row for "0" takes this
  // branch.
  if (c.value) {
    // Has to be an ASSERT, since the next line reads the value, which a failed result does not
    // have.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, *c.value) << c.text;
  } else {
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

const char* const kSyntax = "parse error";
// Range wins over syntax only once the digits pass 64 unsigned bits: 99999999999999999999x is
// beyond 2^64 - 1 before the x is reached, while 9223372036854775808x is just one over kMax, so
// its x is reported instead.
const char* const kRange = "value out of range";

// A leading zero switches the base, so "010" is 8, "0777" is 7 * 64 + 7 * 8 + 7 = 511, and "08" is
// malformed rather than 8. An underscore may follow a prefix or that leading zero, but may not end
// the number, double up or come before the first digit.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseInt64Test,
    testing::Values(
        // decimal, signs
        IntCase{"0", 0}, IntCase{"10", 10}, IntCase{"-5", -5}, IntCase{"+5", 5}, IntCase{"-0", 0},
        IntCase{"007", 7},
        // base prefixes, either case
        IntCase{"0x10", 16}, IntCase{"0X1f", 31}, IntCase{"0xFF", 255}, IntCase{"0o17", 15}, IntCase{"0O17", 15},
        IntCase{"0b101", 5}, IntCase{"0B11", 3}, IntCase{"-0x10", -16}, IntCase{"+0b1", 1},
        // a bare leading zero is octal
        IntCase{"010", 8}, IntCase{"00", 0}, IntCase{"0777", 511},
        // underscores between digits, or right after a prefix
        IntCase{"1_000", 1000}, IntCase{"1_0_0", 100}, IntCase{"0_10", 8}, IntCase{"0x_1f", 31},
        IntCase{"-0x_1f", -31}, IntCase{"0b_1_0", 2}, IntCase{"0o_7", 7}, IntCase{"0_0", 0},
        // limits
        IntCase{"9223372036854775807", kMax}, IntCase{"-9223372036854775808", kMin},
        IntCase{"0x7fffffffffffffff", kMax}, IntCase{"-0x8000000000000000", kMin},
        IntCase{"9223372036854775808", std::nullopt, kRange}, IntCase{"-9223372036854775809", std::nullopt, kRange},
        IntCase{"0x8000000000000000", std::nullopt, kRange}, IntCase{"18446744073709551616", std::nullopt, kRange},
        IntCase{"99999999999999999999999", std::nullopt, kRange},
        // digits are read left to right: a value that no longer fits is out of
        // range even when a malformation follows
        IntCase{"99999999999999999999x", std::nullopt, kRange},
        IntCase{"9223372036854775808x", std::nullopt, kSyntax},
        // malformed
        IntCase{"", std::nullopt, kSyntax}, IntCase{"+", std::nullopt, kSyntax}, IntCase{"-", std::nullopt, kSyntax},
        IntCase{"ten", std::nullopt, kSyntax}, IntCase{"0x", std::nullopt, kSyntax},
        IntCase{"0b", std::nullopt, kSyntax}, IntCase{"0o", std::nullopt, kSyntax},
        IntCase{"0x_", std::nullopt, kSyntax}, IntCase{"08", std::nullopt, kSyntax},
        IntCase{"09", std::nullopt, kSyntax}, IntCase{"0b2", std::nullopt, kSyntax},
        IntCase{"0o8", std::nullopt, kSyntax}, IntCase{"0xg", std::nullopt, kSyntax},
        IntCase{"_1", std::nullopt, kSyntax}, IntCase{"1_", std::nullopt, kSyntax},
        IntCase{"1__0", std::nullopt, kSyntax}, IntCase{"0_", std::nullopt, kSyntax},
        IntCase{"0x1_", std::nullopt, kSyntax}, IntCase{"0x__1", std::nullopt, kSyntax},
        IntCase{"-_1", std::nullopt, kSyntax}, IntCase{"_", std::nullopt, kSyntax},
        IntCase{"--5", std::nullopt, kSyntax}, IntCase{"+-5", std::nullopt, kSyntax},
        IntCase{" 5", std::nullopt, kSyntax}, IntCase{"5 ", std::nullopt, kSyntax},
        IntCase{"1e3", std::nullopt, kSyntax}, IntCase{"1.0", std::nullopt, kSyntax},
        IntCase{"0x-1", std::nullopt, kSyntax}, IntCase{"\xef\xbc\x91", std::nullopt, kSyntax}));

struct BoolCase {
  std::string text;
  // nullopt means the text is refused; there is no error field because each refusal gives the same
  // message.
  std::optional<bool> value;
};

// Each value has a digit, a letter in either case, and a word in lower, upper or capitalized form.
// Other mixtures such as "tRUE" fail, and so does "01", which parseInt64's rules would read as 1.
TEST(ParseBoolTest, AcceptsExactlyTheTwelveForms) {
  const BoolCase cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
      {"", std::nullopt},    {"yes", std::nullopt},  {"on", std::nullopt},   {"tRUE", std::nullopt},
      {"TRue", std::nullopt}, {" true", std::nullopt}, {"2", std::nullopt},  {"01", std::nullopt},
  };
  for (const BoolCase& c : cases) {
    Result<bool> got = parseBool(c.text);
    // True for the rows that expect false as well, since it asks only whether there is a value.
    if (c.value) {
      // A failed ASSERT leaves the whole test, so the rows after it are not tried.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), "parse error") << c.text;
    }
  }
}

// Durations read as their count of nanoseconds, and the text each one prints back as.
TEST(ParseDurationTest, ReadsAndPrintsGoStyleDurations) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    std::optional<std::int64_t> nanos;  // nullopt: fails with `error`
    std::string error = "";
    std::string printed = "";           // empty: prints as `text`
  };
  // A bare "0" needs no unit, but "10" does. Printing starts at the largest unit that fits and
  // keeps the smaller ones even at zero, so "1.5h" gives "1h30m0s"; below a second it changes
  // unit, so ".5s" gives "500ms". The longest row that parses is 9223372036 s plus 854775807 ns,
  // the 64-bit maximum, and one nanosecond more is out of range.
  const Case cases[] = {
      {"0", 0, "", "0s"},
      {"0s", 0},
      {"-0", 0, "", "0s"},
      {"10s", 10'000'000'000},
      {"500ms", 500'000'000},
      {"1m30s", 90'000'000'000},
      {"1h0m0s", 3'600'000'000'000},
      {"1.5s", 1'500'000'000},
      {"1.000000001s", 1'000'000'001},
      {".5s", 500'000'000, "", "500ms"},
      {"1h", 3'600'000'000'000, "", "1h0m0s"},
      {"2m", 120'000'000'000, "", "2m0s"},
      {"1.5h", 5'400'000'000'000, "", "1h30m0s"},
      {"250us", 250'000, "", "250\u00b5s"},
      {"7ns", 7},
      {"+3s", 3'000'000'000, "", "3s"},
      {"-3s", -3'000'000'000},
      {"2562047h47m16.854775807s", 9'223'372'036'854'775'807},
      {"2562047h47m16.854775808s", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"10", std::nullopt, "parse error"},
      {"s", std::nullopt, "parse error"},
      {".s", std::nullopt, "parse error"},
      {"1d", std::nullopt, "parse error"},
      {"1s ", std::nullopt, "parse error"},
      {"1S", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = flags::parseDuration(c.text);
    if (!c.nanos) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      // Neither the result nor the row holds a value here, so the checks below must not read them.
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), *c.nanos) << c.text;
    // Rows whose text is already in the printed form leave `printed` empty and so check a full
    // round trip.
    EXPECT_EQ(flags::durationText(*got), c.printed.empty() ? c.text : c.printed) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::shell
