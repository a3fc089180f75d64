// Numbers on the wire: the 15-digit writer and the numeral grammar.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "service/soap_exceptions.h"
#include "service/xsd_numbers.h"

namespace service {
namespace {

// Checks format_double and parse_double against tables of values and numerals. Formatting keeps at
// most 15 significant digits and uses an exponent for very small or large values; parsing trims
// the text and throws EConvertError, quoting what is left, when it is no numeral. The last test
// joins the two by formatting, parsing and formatting again.
struct FormatCase {
  double value;
  std::string_view text;
};
// Plain notation runs from 0.0001 up to 15 integer digits; 0.00001 and 1E15 take an exponent.
// Rounding at the 15th digit drops binary noise: 0.1 + 0.2 is 0.30000000000000004 as a double and
// is written as 0.3.
const FormatCase kFormats[] = {
    {1.5, "1.5"},
    {100, "100"},
    {0.0001, "0.0001"},
    {0.00001, "1E-5"},
    {123456789012345.0, "123456789012345"},
    {1000000000000000.0, "1E15"},
    {1.0 / 3.0, "0.333333333333333"},
    {0.1 + 0.2, "0.3"},
    {-2.5E-10, "-2.5E-10"},
    {0.0, "0"},
    {-0.0, "0"},
    {2.0 / 3.0, "0.666666666666667"},
    {999999999999999.0, "999999999999999"},
    {9999999999999999.0, "1E16"},   // the carry out of the first digit
    {0.99999999999999999, "1"},
    {1234567890123456.0, "1.23456789012346E15"},
    {0.001, "0.001"},
    {1e-3 * 1.5, "0.0015"},
    {12.5e-4, "0.00125"},
    {1e300, "1E300"},
    {-1.7976931348623157e308, "-1.79769313486232E308"},
    {5e-324, "4.94065645841247E-324"},
    {1e21, "1E21"},
    {120, "120"},
    {-42.25, "-42.25"},
    {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {std::numeric_limits<double>::infinity(), "INF"},
    {-std::numeric_limits<double>::infinity(), "-INF"},
};

TEST(FormatDouble, WritesFifteenSignificantDigitsInGeneralFormat) {
  for (auto [value, text] : kFormats) EXPECT_EQ(format_double(value), text) << text;
}

TEST(FormatDouble, IgnoresTheLocale) {
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  EXPECT_EQ(format_double(1.5), "1.5");
  EXPECT_EQ(format_double(-2.5E-10), "-2.5E-10");
  EXPECT_EQ(parse_double("0.25"), 0.25);
  EXPECT_THROW(parse_double("0,25"), EConvertError);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}

TEST(ParseDouble, ReadsTheNumeralGrammar) {
  const std::pair<std::string_view, double> cases[] = {
      {"1.5", 1.5},   {" 1.5\t", 1.5}, {"-0.5", -0.5}, {"+2", 2},  {".5", 0.5},       {"5.", 5},
      {".", 0},       {"-.", 0},       {"1e3", 1000},  {"1E+3", 1000}, {"25E-1", 2.5}, {"1E0300", 1e300},
      {"0.1234567890123456789", 0.1234567890123456789}, {"1E-400", 0}, {"0.0001E-320", 0},
  };
  for (auto [text, value] : cases) EXPECT_EQ(parse_double(text), value) << text;
  // NaN is unequal even to itself, so the table's EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(parse_double(" nAn ")));
  EXPECT_EQ(parse_double("inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_double("-iNF"), -std::numeric_limits<double>::infinity());
  // Since -0.0 == 0.0, only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(parse_double("-0")));
}

TEST(ParseDouble, RejectsWhatIsNoNumeral) {
  // Overflow is refused (1E400) while underflow reads as 0 (1E-400 above); an exponent of -5000 is
  // refused all the same.
  for (std::string_view bad : {"", "-", "+", "E5", "e", "1E", "1E+", "1,5", "1.5.", "1 5", "0x10", "$10", "1e5000",
                               "1E5000", "1E4999", "1E400", "+INF", "NaN1", "1.5x", "--1", "1e-5000"}) {
    try {
      parse_double(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(bad) + "' is not a valid floating point value");
      EXPECT_EQ(e.ClassName(), "EConvertError");
    }
  }
  // The message quotes the trimmed text.
  try {
    parse_double("  1,5 \n");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'1,5' is not a valid floating point value");
  }
}

TEST(FormatDouble, RoundTripsThroughParsingAtFifteenDigits) {
  for (double v : {1.5, 3.14159265358979, 1e-300, 6.02214076e23, -7.5e-8, 123.456}) {
    // Texts are compared, not doubles: 15 digits need not lead back to the same double, but the
    // second text must equal the first.
    EXPECT_EQ(format_double(parse_double(format_double(v))), format_double(v));
  }
}

}  // namespace
}  // namespace service
