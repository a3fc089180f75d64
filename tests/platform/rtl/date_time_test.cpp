/*
 * Checks the encoding, decoding and formatting of date-time values, and the current time. Calendar
 * parts go through EncodeDateTime into a number of days whose fraction is the time of day, and
 * DecodeDateTime brings them back. FormatDateTime also depends on separators shared by the whole
 * process, which the format test changes for each row.
 */
#include "platform/rtl/date_time.h"

#include <gtest/gtest.h>

namespace platform::rtl {
namespace {

// Restores the process-wide separators after a test changes them.
struct SeparatorGuard {
  // The current separators are read when the guard is built, so it must be created before the
  // first call that sets them.
  char date = DateSeparator(), time = TimeSeparator();
  ~SeparatorGuard() {
    SetDateSeparator(date);
    SetTimeSeparator(time);
  }
};

struct FormatCase {
  TDateTimeParts when;
  std::string_view format;
  char date_sep, time_sep;
  std::string_view out;
};
// An unquoted / or : stands for the process separator, so with '.' and '-' the usual format gives
// "01.01.2000 00-00-00". Quoted text is copied as it is: '/' in quotes stays a slash although the
// date separator of that row is '-'.
const FormatCase kFormats[] = {
    {{2024, 3, 7, 9, 5, 3, 0}, "dd/mm/yyyy hh:nn:ss", '/', ':', "07/03/2024 09:05:03"},
    {{1999, 12, 31, 23, 59, 59, 999}, "dd/mm/yyyy hh:nn:ss", '/', ':', "31/12/1999 23:59:59"},
    {{2000, 1, 1, 0, 0, 0, 0}, "dd/mm/yyyy hh:nn:ss", '.', '-', "01.01.2000 00-00-00"},
    {{2024, 2, 29, 13, 0, 0, 0}, "d/m/yy h:n:s", '/', ':', "29/2/24 13:0:0"},
    {{2024, 2, 29, 13, 0, 0, 42}, "yyyy'/'mm \"at\" hh:nn.zzz", '-', ':', "2024/02 at 13:00.042"},
    {{1, 1, 1, 0, 0, 0, 0}, "dd/mm/yyyy", '/', ':', "01/01/0001"},
};

TEST(FormatDateTime, WritesTheFieldsWithTheProcessSeparators) {
  SeparatorGuard guard;
  for (const auto& c : kFormats) {
    SetDateSeparator(c.date_sep);
    SetTimeSeparator(c.time_sep);
    EXPECT_EQ(FormatDateTime(c.format, EncodeDateTime(c.when)), c.out) << c.format;
  }
}

TEST(DateTime, EncodesDaysSinceTheEpochAndDecodesBack) {
  EXPECT_EQ(EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}).value, 0.0);
  // Two days after 30 December 1899, and noon adds half a day.
  EXPECT_EQ(EncodeDateTime({1900, 1, 1, 12, 0, 0, 0}).value, 2.5);
  EXPECT_EQ(EncodeDateTime({1899, 12, 29, 0, 0, 0, 0}).value, -1.0);
  // The parts must come back exact to the millisecond. The row for 1700 lies before the epoch, so
  // it joins a negative day count with a time of day.
  for (TDateTimeParts p : {TDateTimeParts{2024, 2, 29, 23, 59, 59, 999}, TDateTimeParts{1700, 3, 1, 6, 7, 8, 9},
                           TDateTimeParts{9999, 12, 31, 0, 0, 1, 0}})
    EXPECT_EQ(DecodeDateTime(EncodeDateTime(p)), p) << p.year;
}

TEST(DateTime, RefusesDatesThatDoNotExist) {
  for (TDateTimeParts p : {TDateTimeParts{2023, 2, 29}, TDateTimeParts{2024, 13, 1}, TDateTimeParts{2024, 4, 31},
                           TDateTimeParts{2024, 1, 1, 24, 0, 0, 0}, TDateTimeParts{0, 1, 1}})
    EXPECT_THROW(EncodeDateTime(p), EConvertError) << p.year << "-" << p.month << "-" << p.day;
}

TEST(DateTime, NowIsTheLocalWallClock) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  TDateTimeParts now = DecodeDateTime(Now());
  EXPECT_EQ(now.year, local.tm_year + 1900);
  EXPECT_EQ(now.month, local.tm_mon + 1);
  // The clock is read twice, so the minute may change in between. Counting minutes of the day
  // keeps 9:59 and 10:00 one apart, as 599 and 600.
  EXPECT_NEAR(now.hour * 60 + now.minute, local.tm_hour * 60 + local.tm_min, 1);
}

}  // namespace
}  // namespace platform::rtl
