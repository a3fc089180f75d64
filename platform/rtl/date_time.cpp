/*
 * Converts between calendar fields and a day count held in a double, and formats such values as
 * text. Encoding validates the fields, turns the date into whole days and adds the time as a
 * fraction; decoding splits the two again, and both Now and FormatDateTime build on this pair. The
 * calendar arithmetic counts from 1970 internally and is shifted by a fixed offset to the 1899
 * epoch. The two separators are the only shared state, and each is an independent atomic.
 */
#include "platform/rtl/date_time.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>

namespace platform::rtl {

namespace {

std::atomic<char> g_date_separator{'/'};
std::atomic<char> g_time_separator{':'};

constexpr std::int64_t kMsPerDay = 86'400'000;
// Days from 1970-01-01 back to 1899-12-30.
constexpr std::int64_t kEpochOffsetDays = 25'569;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 first
  // makes the division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with 1 March as 0. For 1 January the month index is 10, giving (1530 + 2) / 5
  // = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, working with the same March-based years and 400-year eras.
constexpr void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days from the day of the era, so that dividing by 365 gives the year within
  // it.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month index 0 is March, so 0 to 9 become 3 to 12, and 10 and 11 become January and February,
  // which the next line moves into the following year.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// The month must be 1 to 12, since it indexes the table. Century years are leap only when
// divisible by 400: 2000 is, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The width is a minimum: 7 at width 3 gives "007", but 123 at width 1 stays "123".
void append_number(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

}  // namespace

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  // The month range has to be tested before days_in_month is called with it.
  if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > days_in_month(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
      p.minute > 59 || p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999)
    throw EConvertError("Invalid argument to date encode");
  std::int64_t days = days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) +
                      kEpochOffsetDays;
  std::int64_t ms = ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  // Before the epoch the time of day still counts away from zero.
  double time = static_cast<double>(ms) / kMsPerDay;
  // 1 January 1970 at 12:00 gives 25569.5; 29 December 1899 at 06:00 is day -1 and gives -1.25,
  // not -0.75.
  return {days < 0 ? static_cast<double>(days) - time : static_cast<double>(days) + time};
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  // Dates before 1899-12-30 count days back but times forward from the
  // date's midnight, as the fraction's absolute value.
  double whole = std::trunc(value.value);
  std::int64_t days = static_cast<std::int64_t>(whole);
  // Rounding to the nearest millisecond absorbs the error of the binary fraction. For -1.25 the
  // whole part is -1 and the rest is 21,600,000 ms, or 06:00.
  std::int64_t ms = std::llround(std::fabs(value.value - whole) * kMsPerDay);
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += value.value < 0 ? -1 : 1;
  }
  TDateTimeParts p;
  civil_from_days(days - kEpochOffsetDays, p.year, p.month, p.day);
  p.millisecond = static_cast<int>(ms % 1000);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.hour = static_cast<int>(ms / 3600000);
  return p;
}

TDateTime Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  // A leap second can be reported as 60, which EncodeDateTime would reject, so it is held at 59.
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, std::min(local.tm_sec, 59), ms < 0 ? 0 : ms});
}

char DateSeparator() noexcept { return g_date_separator.load(std::memory_order_relaxed); }
char TimeSeparator() noexcept { return g_time_separator.load(std::memory_order_relaxed); }
void SetDateSeparator(char separator) noexcept { g_date_separator.store(separator, std::memory_order_relaxed); }
void SetTimeSeparator(char separator) noexcept { g_time_separator.store(separator, std::memory_order_relaxed); }

// Walks the format once; each case sets n to the number of format characters it used, at least
// one, so the loop always moves on. Letters beyond the longest known form start a new field: "ddd"
// on the 5th gives "055".
std::string FormatDateTime(std::string_view format, TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  std::string out;
  out.reserve(format.size() + 4);
  std::size_t i = 0;
  auto run = [&](char c) {
    std::size_t n = 0;
    while (i + n < format.size() && (format[i + n] | 0x20) == c) ++n;
    return n;
  };
  while (i < format.size()) {
    char c = format[i];
    // Setting this bit lowers an ASCII letter, so fields match in either case; the unchanged
    // character is kept for copying.
    char lower = static_cast<char>(c | 0x20);
    std::size_t n = 0;
    switch (lower) {
      case 'd': n = std::min<std::size_t>(run('d'), 2); append_number(out, p.day, static_cast<int>(n)); break;
      case 'm': n = std::min<std::size_t>(run('m'), 2); append_number(out, p.month, static_cast<int>(n)); break;
      case 'h': n = std::min<std::size_t>(run('h'), 2); append_number(out, p.hour, static_cast<int>(n)); break;
      case 'n': n = std::min<std::size_t>(run('n'), 2); append_number(out, p.minute, static_cast<int>(n)); break;
      case 's': n = std::min<std::size_t>(run('s'), 2); append_number(out, p.second, static_cast<int>(n)); break;
      case 'y':
        n = run('y');
        // Three or four letters give the full year, one or two the last two digits: 1905 is "1905"
        // or "05".
        if (n >= 3) { n = std::min<std::size_t>(n, 4); append_number(out, p.year, 4); }
        else { n = std::min<std::size_t>(n, 2); append_number(out, p.year % 100, 2); }
        break;
      case 'z':
        n = run('z');
        if (n >= 3) { n = 3; append_number(out, p.millisecond, 3); }
        else { n = 1; append_number(out, p.millisecond, 1); }
        break;
      default:
        if (c == '/') { out += DateSeparator(); n = 1; }
        else if (c == ':') { out += TimeSeparator(); n = 1; }
        else if (c == '\'' || c == '"') {
          std::size_t close = format.find(c, i + 1);
          // An unclosed quote takes the rest of the format as literal text.
          if (close == std::string_view::npos) close = format.size();
          out.append(format.substr(i + 1, close - i - 1));
          // Counts the opening quote, the text and the closing quote if there is one: 'at' uses 4
          // characters.
          n = close - i + (close < format.size() ? 1 : 0);
        } else { out += c; n = 1; }
    }
    i += n;
  }
  return out;
}

}  // namespace platform::rtl
