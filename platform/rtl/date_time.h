#pragma once
// Dates and times: TDateTime (days since 30 December 1899, the fraction
// being the time of day), the local clock Now(), and FormatDateTime with the
// date and time separators as process-wide settings.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace platform::rtl {

struct TDateTime {
  double value = 0;
  auto operator<=>(const TDateTime&) const = default;
};

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  bool operator==(const TDateTimeParts&) const = default;
};

// EConvertError for a date or time that does not exist.
TDateTime EncodeDateTime(const TDateTimeParts& parts);
TDateTimeParts DecodeDateTime(TDateTime value);

// The current local date and time, to the millisecond.
TDateTime Now();

// The separators that stand for "/" and ":" in formats. Process-wide; the
// defaults are "/" and ":". Safe to read and set from any thread.
char DateSeparator() noexcept;
char TimeSeparator() noexcept;
void SetDateSeparator(char separator) noexcept;
void SetTimeSeparator(char separator) noexcept;

// Formats `value` by `format`: d dd (day), m mm (month), yy yyyy (year),
// h hh (hour, 24-hour clock), n nn (minute), s ss (second), z zzz
// (millisecond), "/" and ":" (the separators), text in single or double
// quotes as it stands; every other character is copied.
std::string FormatDateTime(std::string_view format, TDateTime value);

}  // namespace platform::rtl
