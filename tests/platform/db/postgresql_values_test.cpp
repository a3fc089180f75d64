// The PostgreSQL provider's type mapping and text forms, without a server.
#include "platform/db/detail/postgresql_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::db::detail {
namespace {

// Pins the three conversions between PostgreSQL and the dataset: type numbers to field types,
// server text to values, and values to parameter text. A field type chosen by the first decides
// how the second reads a column's text. The last test joins the other two, sending doubles out as
// text and reading them back. In the table below, timestamptz and uuid are kept as strings.
TEST(PostgreSQLValues, TypesMapToFieldTypes) {
  struct Case {
    unsigned oid;
    TFieldType type;
  };
  // bool, bytea, int8, int2, int4, text, float4, float8, bpchar, varchar,
  // date, timestamp, timestamptz, numeric, uuid
  const Case cases[] = {{16, TFieldType::ftBoolean},  {17, TFieldType::ftBlob},      {20, TFieldType::ftLargeint},
                        {21, TFieldType::ftInteger},  {23, TFieldType::ftInteger},   {25, TFieldType::ftString},
                        {700, TFieldType::ftFloat},   {701, TFieldType::ftFloat},    {1042, TFieldType::ftString},
                        {1043, TFieldType::ftString}, {1082, TFieldType::ftDateTime}, {1114, TFieldType::ftDateTime},
                        {1184, TFieldType::ftString}, {1700, TFieldType::ftFloat},   {2950, TFieldType::ftString}};
  for (auto [oid, type] : cases) EXPECT_EQ(postgresql_field_type(oid), type) << oid;
}

// Text that fits the field type becomes a typed value, and text that does not fit comes back
// unchanged as a string, so nothing is lost or raised as an error.
TEST(PostgreSQLValues, ServerTextReadsAsTheFieldsValueOrStaysText) {
  using rtl::EncodeDateTime;
  struct Case {
    std::string_view text;
    TFieldType type;
    TVariant value;
  };
  // Second fractions are cut to milliseconds, not rounded: .25 gives 250 and .123987 gives 123. A
  // blob is "\\x" and two hex digits a byte, so 00ff27 is three bytes, while a lone 0 is half a
  // byte and stays text. 2147483648 is one above the 32-bit maximum, so it stays text as well.
  const Case cases[] = {
      {"t", TFieldType::ftBoolean, TVariant(true)},
      {"f", TFieldType::ftBoolean, TVariant(false)},
      {"-2147483648", TFieldType::ftInteger, TVariant(std::int64_t{-2147483647 - 1})},
      {"9223372036854775807", TFieldType::ftLargeint, TVariant(std::numeric_limits<std::int64_t>::max())},
      {"0.30000000000000004", TFieldType::ftFloat, TVariant(0.1 + 0.2)},
      {"12.2500", TFieldType::ftFloat, TVariant(12.25)},
      {"-Infinity", TFieldType::ftFloat, TVariant(-std::numeric_limits<double>::infinity())},
      {"2024-03-07", TFieldType::ftDateTime, TVariant(EncodeDateTime({2024, 3, 7}))},
      {"2024-03-07 09:05:03", TFieldType::ftDateTime, TVariant(EncodeDateTime({2024, 3, 7, 9, 5, 3, 0}))},
      {"2024-03-07 09:05:03.25", TFieldType::ftDateTime, TVariant(EncodeDateTime({2024, 3, 7, 9, 5, 3, 250}))},
      {"2024-03-07 09:05:03.123987", TFieldType::ftDateTime, TVariant(EncodeDateTime({2024, 3, 7, 9, 5, 3, 123}))},
      {"\\x00ff27", TFieldType::ftBlob, TVariant(std::string("\0\xFF'", 3))},
      {"\\x", TFieldType::ftBlob, TVariant(std::string())},
      {"Jo\xC3\xA3o", TFieldType::ftString, TVariant("Jo\xC3\xA3o")},
      // What the field type cannot hold is kept as the server wrote it.
      {"infinity", TFieldType::ftDateTime, TVariant("infinity")},
      {"0044-03-15 BC", TFieldType::ftDateTime, TVariant("0044-03-15 BC")},
      {"10000-01-01", TFieldType::ftDateTime, TVariant("10000-01-01")},
      {"2147483648", TFieldType::ftInteger, TVariant("2147483648")},
      {"\\x0", TFieldType::ftBlob, TVariant("\\x0")},
  };
  for (const Case& c : cases) EXPECT_EQ(postgresql_value(c.text, c.type).storage(), c.value.storage()) << c.text;
  // NaN is unequal even to itself, so it cannot be a row of the table above and needs its own
  // check.
  EXPECT_TRUE(std::isnan(*postgresql_value("NaN", TFieldType::ftFloat).get_if<double>()));
}

// A null value becomes no text at all, which keeps it apart from an empty string. Quotes and
// backslashes pass unescaped, because a parameter travels outside the SQL text.
TEST(PostgreSQLValues, ParametersAreTextsTheServerReadsBackAsTheSameValue) {
  struct Case {
    TVariant value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {TVariant(), std::nullopt},
      {TVariant(true), "true"},
      {TVariant(-7), "-7"},
      {TVariant(0.1 + 0.2), "0.30000000000000004"},
      {TVariant(1e300), "1e+300"},
      {TVariant(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {TVariant(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {TVariant(rtl::EncodeDateTime({2024, 3, 7, 9, 5, 3, 250})), "2024-03-07 09:05:03.250"},
      {TVariant("a'b\\c"), "a'b\\c"},
  };
  for (const Case& c : cases) EXPECT_EQ(postgresql_parameter(c.value), c.text) << VarToStr(c.value);
  // Every double comes back as itself.
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, -0.0}) {
    // The list takes in the smallest and largest positive doubles and fractions with no exact
    // binary form, where too few digits would read back as a neighbouring value.
    auto text = postgresql_parameter(TVariant(d));
    // The optional is dereferenced next, so a missing text must end the test here.
    ASSERT_TRUE(text);
    EXPECT_EQ(*postgresql_value(*text, TFieldType::ftFloat).get_if<double>(), d) << *text;
  }
}

}  // namespace
}  // namespace platform::db::detail
