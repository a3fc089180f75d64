/*
 * Compares variants of different types and converts values to and from text. The parsers ignore
 * surrounding blanks, must use up the whole text and throw EConvertError otherwise; equality uses
 * the same parsers, so a text equals a number, Boolean or date when it reads as one. VarToStr
 * gives the form for display, while DateTimeToIso gives a fixed form that StrToDateTime reads back
 * whatever separators are set.
 */
#include "platform/db/variant.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <optional>

#include "platform/rtl/ascii.h"

namespace platform::db {

namespace {

// Strips spaces and tabs only, so a trailing line break stays and makes the parsers reject the
// text. The result points into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<double> as_number(const TVariant::Storage& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* t = std::get_if<rtl::TDateTime>(&v)) return t->value;
  return std::nullopt;
}

// Reads `text` as the type of `like`; nullopt when it is not such a value.
std::optional<TVariant> read_as(std::string_view text, const TVariant::Storage& like) {
  try {
    if (std::holds_alternative<bool>(like)) return TVariant(StrToBool(text));
    if (std::holds_alternative<rtl::TDateTime>(like)) return TVariant(StrToDateTime(text));
    // Integers are read as floating point too, so the text "5.0" equals the integer 5.
    return TVariant(StrToFloat(text));
  } catch (const rtl::EConvertError&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  text = trim(text);
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the end of the text rejects "12.5" as an integer, where parsing stops at the point.
  // A number too large for T sets ec and is rejected as well.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

[[noreturn]] void not_a(std::string_view text, std::string_view what) {
  throw rtl::EConvertError("'" + std::string(text) + "' is not a valid " + std::string(what));
}

}  // namespace

bool operator==(const TVariant& a, const TVariant& b) {
  const auto& x = a.storage();
  const auto& y = b.storage();
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  auto* xs = std::get_if<std::string>(&x);
  auto* ys = std::get_if<std::string>(&y);
  // Two texts compare character by character, so "1" and "01" differ although each equals the
  // number 1.
  if (xs && ys) return *xs == *ys;
  if (xs || ys) {
    auto read = read_as(xs ? *xs : *ys, xs ? y : x);
    // Text that cannot be read makes the values unequal and does not throw. The value read is
    // never a string, so the recursion goes one level deep.
    return read && *read == (xs ? b : a);
  }
  auto* xi = std::get_if<std::int64_t>(&x);
  auto* yi = std::get_if<std::int64_t>(&y);
  // Integers are compared as such because a double cannot tell all of them apart above 2^53.
  if (xi && yi) return *xi == *yi;
  return *as_number(x) == *as_number(y);
}

std::string FloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buffer[64];
  // Fifteen significant digits hide binary rounding: 0.1 + 0.2 gives "0.3". Large values switch to
  // an exponent, as in "1e+20".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  (void)ec;
  return std::string(buffer, end);
}

std::string VarToStr(const TVariant& value) {
  const auto& v = value.storage();
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return FloatToStr(*d);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* t = std::get_if<rtl::TDateTime>(&v)) {
    auto p = rtl::DecodeDateTime(*t);
    // A time of exactly midnight is left out of the text; milliseconds count in this test but are
    // not shown.
    bool midnight = p.hour == 0 && p.minute == 0 && p.second == 0 && p.millisecond == 0;
    return rtl::FormatDateTime(midnight ? "dd/mm/yyyy" : "dd/mm/yyyy hh:nn:ss", *t);
  }
  return {};
}

std::int64_t StrToInt64(std::string_view text) {
  if (auto v = parse_number<std::int64_t>(text)) return *v;
  not_a(text, "integer value");
}

double StrToFloat(std::string_view text) {
  if (auto v = parse_number<double>(text)) return *v;
  not_a(text, "floating point value");
}

bool StrToBool(std::string_view text) {
  std::string_view t = trim(text);
  if (rtl::ascii_iequals(t, "True")) return true;
  if (rtl::ascii_iequals(t, "False")) return false;
  // Any integer other than 0 is true, so "2" is accepted, while "1.0" is not an integer and
  // throws.
  if (auto v = parse_number<std::int64_t>(t)) return *v != 0;
  not_a(text, "Boolean value");
}

rtl::TDateTime StrToDateTime(std::string_view text) {
  std::string_view t = trim(text);
  std::size_t pos = 0;
  // Reads a run of digits at pos, at most max_digits long. After a failure pos may have moved,
  // which does no harm because every failure ends in not_a.
  auto number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
    std::size_t start = pos;
    while (pos < t.size() && pos - start < max_digits && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos - start < min_digits) return std::nullopt;
    int v = 0;
    std::from_chars(t.data() + start, t.data() + pos, v);
    return v;
  };
  auto take = [&](char c) {
    if (pos < t.size() && t[pos] == c) { ++pos; return true; }
    return false;
  };
  rtl::TDateTimeParts p{};
  p.hour = p.minute = p.second = p.millisecond = 0;
  bool ok = true;
  auto first = number(1, 4);
  if (!first) not_a(text, "date and time");
  char ds = rtl::DateSeparator();
  char ts = rtl::TimeSeparator();
  // Four digits and a "-" mark the year-first form. "05-03-2024" stops after two digits and is
  // read day first, which works only if "-" is the date separator.
  if (pos == 4 && take('-')) {  // ISO 8601
    auto m = number(2, 2);
    auto d = (m && take('-')) ? number(2, 2) : std::nullopt;
    ok = m && d;
    if (ok) { p.year = *first; p.month = *m; p.day = *d; }
    ts = ':';
  } else {
    auto m = take(ds) ? number(1, 2) : std::nullopt;
    auto y = (m && take(ds)) ? number(4, 4) : std::nullopt;
    ok = m && y;
    if (ok) { p.day = *first; p.month = *m; p.year = *y; }
  }
  // The time may be missing, which leaves midnight. When present it needs hours and minutes;
  // seconds and their fraction are optional.
  if (ok && pos < t.size()) {
    ok = take(' ') || take('T');
    auto h = ok ? number(1, 2) : std::nullopt;
    auto n = (h && take(ts)) ? number(2, 2) : std::nullopt;
    ok = h && n;
    if (ok) {
      p.hour = *h;
      p.minute = *n;
      if (take(ts)) {
        auto s = number(2, 2);
        ok = s.has_value();
        if (ok) p.second = *s;
        if (ok && take('.')) {
          std::size_t start = pos;
          auto z = number(1, 3);
          ok = z.has_value();
          // A fraction of a second: ".5" is 500 milliseconds, ".25" 250.
          if (ok) p.millisecond = *z * (pos - start == 1 ? 100 : pos - start == 2 ? 10 : 1);
        }
      }
    }
  }
  // Unread text is an error: a fourth fraction digit, or a "Z" after the time, is left over and
  // rejected here.
  if (!ok || pos != t.size()) not_a(text, "date and time");
  try {
    return rtl::EncodeDateTime(p);
  } catch (const rtl::EConvertError&) {
    // A date that has the right form but cannot exist is reported with the whole text, like any
    // other bad input.
    not_a(text, "date and time");
  }
}

std::string DateTimeToIso(rtl::TDateTime value) {
  auto p = rtl::DecodeDateTime(value);
  char buffer[32];
  // The fraction is written only when it is not zero, and the time is written even at midnight:
  // "2024-03-05 00:00:00".
  int n = p.millisecond
              ? std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month,
                              p.day, p.hour, p.minute, p.second, p.millisecond)
              : std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day,
                              p.hour, p.minute, p.second);
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace platform::db
