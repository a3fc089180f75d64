/*
 * Pins down how variants compare, print and convert. Two tables run pairs of values through
 * operator== and single values through VarToStr, a third test feeds text to the StrTo readers, and
 * the last sends variants through TField::Convert, which ends in the type of the field. Input that
 * cannot be converted must raise rtl::EConvertError, whereas a comparison of unlike values just
 * yields false.
 */
#include "platform/db/variant.h"

#include <gtest/gtest.h>

#include "platform/db/field.h"

namespace platform::db {
namespace {

using rtl::TDateTime;

// Each row: two values and whether they count as the same value.
struct EqualityCase {
  TVariant a, b;
  bool equal;
};

// Text set against a number is compared by its numeric value, so " 7.0 " equals 7, and text that
// is no number is merely unequal. Null equals null but neither "" nor 0. The two large integers
// are 2^53 + 1 and 2^53: as doubles both would become 2^53, so the row holds only if integers are
// compared as integers.
TEST(Variant, ComparesAsTypedValues) {
  const EqualityCase cases[] = {
      {TVariant(), TVariant(), true},
      {TVariant(), TVariant(""), false},
      {TVariant(), TVariant(0), false},
      {TVariant(""), TVariant(""), true},
      {TVariant("abc"), TVariant("ABC"), false},
      {TVariant(7), TVariant(7.0), true},
      {TVariant(7), TVariant("7"), true},
      {TVariant(7), TVariant(" 7.0 "), true},
      {TVariant(7), TVariant("seven"), false},
      {TVariant(0.1 + 0.2), TVariant(0.3), false},
      {TVariant(true), TVariant(1), true},
      {TVariant(true), TVariant("True"), true},
      {TVariant(false), TVariant("yes"), false},
      {TVariant(std::int64_t{9007199254740993}), TVariant(std::int64_t{9007199254740992}), false},
      {TVariant(TDateTime{45000.5}), TVariant(TDateTime{45000.5}), true},
      {TVariant(TDateTime{45000.5}), TVariant(45000.5), true},
      {TVariant(rtl::EncodeDateTime({2023, 3, 15, 12, 0, 0, 0})), TVariant("15/03/2023 12:00:00"), true},
  };
  // Both orders are tried because the rows of mixed type would otherwise test a conversion from
  // one side only.
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(a == b, equal) << VarToStr(a) << " vs " << VarToStr(b);
    EXPECT_EQ(b == a, equal) << VarToStr(b) << " vs " << VarToStr(a);
  }
}

// Floating-point text stops at 15 significant digits, which turns the nearest double to 0.1 back
// into "0.1", and a whole number loses its point. A date at exactly midnight is written without
// its time.
TEST(Variant, TextForms) {
  const std::pair<TVariant, std::string_view> cases[] = {
      {TVariant(), ""},
      {TVariant(-42), "-42"},
      {TVariant(1.5), "1.5"},
      {TVariant(0.1), "0.1"},
      {TVariant(2.0), "2"},
      {TVariant(1.0 / 3), "0.333333333333333"},
      {TVariant(true), "True"},
      {TVariant(rtl::EncodeDateTime({2023, 3, 15, 8, 5, 0, 0})), "15/03/2023 08:05:00"},
      {TVariant(rtl::EncodeDateTime({2023, 3, 15, 0, 0, 0, 0})), "15/03/2023"},
      {TVariant("Jo\xC3\xA3o"), "Jo\xC3\xA3o"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(VarToStr(value), text);
}

TEST(Variant, ReadersRefuseWhatIsNotTheirType) {
  EXPECT_EQ(StrToInt64(" -12 "), -12);
  EXPECT_EQ(StrToFloat("2.5"), 2.5);
  EXPECT_EQ(StrToDateTime("2023-03-15 08:05:00").value, rtl::EncodeDateTime({2023, 3, 15, 8, 5, 0, 0}).value);
  EXPECT_EQ(StrToDateTime("15/03/2023").value, rtl::EncodeDateTime({2023, 3, 15}).value);
  // A fraction of a second as databases write it, with its trailing zeros cut.
  for (auto [text, ms] : {std::pair{"2023-03-15 08:05:00.5", 500}, {"2023-03-15 08:05:00.25", 250},
                          {"2023-03-15 08:05:00.125", 125}, {"2023-03-15 08:05:00.007", 7}})
    EXPECT_EQ(StrToDateTime(text).value, rtl::EncodeDateTime({2023, 3, 15, 8, 5, 0, ms}).value) << text;
  // Blanks around a number are accepted above, but empty text is an error, not zero.
  for (std::string_view bad : {"", "12a", "1,5", "0x10"}) EXPECT_THROW(StrToInt64(bad), rtl::EConvertError) << bad;
  EXPECT_THROW(StrToFloat("2,5"), rtl::EConvertError);  // never the locale's comma
  // In turn: a day the month lacks, a month of one digit in the year-first form, an hour past 23,
  // and a word.
  for (std::string_view bad : {"31/02/2023", "2023-3-15", "15/03/2023 25:00", "yesterday"})
    EXPECT_THROW(StrToDateTime(bad), rtl::EConvertError) << bad;
}

TEST(FieldConversion, ValuesTakeTheFieldsType) {
  EXPECT_EQ(*TField::Convert(TVariant("12"), TFieldType::ftInteger, "F").get_if<std::int64_t>(), 12);
  EXPECT_EQ(*TField::Convert(TVariant(12), TFieldType::ftString, "F").get_if<std::string>(), "12");
  // A half goes up here: truncation would give 2, and so would rounding halves to the even
  // neighbour.
  EXPECT_EQ(*TField::Convert(TVariant(2.5), TFieldType::ftInteger, "F").get_if<std::int64_t>(), 3);
  EXPECT_EQ(*TField::Convert(TVariant("False"), TFieldType::ftBoolean, "F").get_if<bool>(), false);
  EXPECT_TRUE(TField::Convert(TVariant(), TFieldType::ftInteger, "F").IsNull());
  // 2^40 fits the std::int64_t that holds the value but not the narrower range of ftInteger, so
  // Convert has to check the range as well as the type.
  EXPECT_THROW(TField::Convert(TVariant(std::int64_t{1} << 40), TFieldType::ftInteger, "F"), rtl::EConvertError);
  EXPECT_THROW(TField::Convert(TVariant("abc"), TFieldType::ftFloat, "F"), rtl::EConvertError);
  // A boolean compares equal to the number 1, yet it does not convert to a date.
  EXPECT_THROW(TField::Convert(TVariant(true), TFieldType::ftDateTime, "F"), rtl::EConvertError);
}

}  // namespace
}  // namespace platform::db
