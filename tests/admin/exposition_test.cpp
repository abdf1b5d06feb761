/*
 * Checks the metrics text character by character: family() writes the HELP and TYPE lines and
 * names the samples that follow it, and formatValue() spells a double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "admin/exposition.h"

namespace quorvel::admin {
namespace {

TEST(ExpositionTest, FamiliesAndSamplesInTheTextFormat) {
  Exposition out;
  out.family("quorvel_rooms", "Rooms.", "gauge");
  out.sample(2.0);
  out.family("quorvel_refusals_total", "Refusals \\ by code\nsecond line.", "counter");
  // The largest 64-bit count must keep all its digits; passed through a double it would become
  // 18446744073709551616.
  out.sample(std::uint64_t{18446744073709551615u}, {{"code", "403"}});
  // Label values escape the double quote as well as the backslash and the newline.
  out.sample(std::uint64_t{0}, {{"code", "a\"b\\c\nd"}, {"kind", "x"}});
  EXPECT_EQ(out.text(),
            "# HELP quorvel_rooms Rooms.\n"
            "# TYPE quorvel_rooms gauge\n"
            "quorvel_rooms 2\n"
            "# HELP quorvel_refusals_total Refusals \\\\ by code\\nsecond line.\n"
            "# TYPE quorvel_refusals_total counter\n"
            "quorvel_refusals_total{code=\"403\"} 18446744073709551615\n"
            "quorvel_refusals_total{code=\"a\\\"b\\\\c\\nd\",kind=\"x\"} 0\n");
}

TEST(ExpositionTest, ValuesAreSpelledAsTheFormatWants) {
  // Whole numbers such as 1714000000 come out without a point or an exponent; very small and very
  // large ones get an exponent.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-3, "-3"},
      {1714000000, "1714000000"},
      {0.25, "0.25"},
      {1.5e-9, "1.5e-09"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace quorvel::admin
