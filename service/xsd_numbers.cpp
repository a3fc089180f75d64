/*
 * Turns envelope text into double or 32-bit integer values and back, without consulting the
 * process locale. Both parsers trim the text, scan it by hand and report a misfit by throwing
 * EConvertError with the trimmed text. For doubles the scan only checks and rewrites the numeral,
 * and std::from_chars does the conversion. In the other direction 18 digits come from
 * std::to_chars, are rounded here to 15 and are laid out in fixed or exponent form. No state is
 * kept between calls.
 */
#include "service/xsd_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/rtl/ascii.h"
#include "service/echo_text.h"
#include "service/soap_exceptions.h"

namespace service {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void throw_bad_double(std::string_view text) {
  throw EConvertError("'" + echo_text(text) + "' is not a valid floating point value");
}
void throw_bad_integer(std::string_view text) {
  throw EConvertError("'" + echo_text(text) + "' is not a valid integer value");
}

// The casts matter where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// be trimmed as a control. The result is a view into the caller's characters and lives no longer
// than they do.
std::string_view trim_control(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

double parse_double(std::string_view input) {
  const std::string_view t = trim_control(input);
  using platform::rtl::ascii_iequals;
  if (ascii_iequals(t, "NaN")) return std::numeric_limits<double>::quiet_NaN();
  if (ascii_iequals(t, "INF")) return std::numeric_limits<double>::infinity();
  if (ascii_iequals(t, "-INF")) return -std::numeric_limits<double>::infinity();

  std::size_t i = 0;
  const std::size_t n = t.size();
  bool negative = false;
  // The sign is kept apart from the digits because from_chars accepts "-" but not "+". "+INF"
  // fails further down, having neither digits nor a point.
  if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::size_t int_begin = i;
  while (i < n && IsDigit(t[i])) ++i;
  const std::string_view int_digits = t.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  bool point = false;
  if (i < n && t[i] == '.') {
    point = true;
    const std::size_t frac_begin = ++i;
    while (i < n && IsDigit(t[i])) ++i;
    frac_digits = t.substr(frac_begin, i - frac_begin);
  }
  // One side of the point may be empty, so "5." and ".5" both pass.
  if (int_digits.empty() && !point) throw_bad_double(t);  // "", "-", "E5"
  int exponent = 0;
  if (i < n && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    const std::size_t exp_begin = i;
    // Digits are taken only while the exponent read so far is below 500; a
    // digit left over makes the numeral fail below.
    while (i < n && IsDigit(t[i]) && exponent < 500) exponent = exponent * 10 + (t[i++] - '0');
    if (i == exp_begin) throw_bad_double(t);
    if (exp_negative) exponent = -exponent;
  }
  // Catches trailing characters and overlong exponents. "1E4999" is read whole, since 499 is still
  // below 500, but "1E5000" stops at 500 with a "0" left over and fails.
  if (i != n) throw_bad_double(t);
  if (int_digits.empty() && frac_digits.empty()) return negative ? -0.0 : 0.0;  // "." reads as 0

  // Normalise into the form from_chars reads: [-]digits[.digits][e[-]digits].
  std::string numeral;
  numeral.reserve(int_digits.size() + frac_digits.size() + 8);
  if (negative) numeral += '-';
  if (int_digits.empty()) numeral += '0';
  numeral += int_digits;
  if (!frac_digits.empty()) {
    numeral += '.';
    numeral += frac_digits;
  }
  if (exponent != 0) {
    numeral += 'e';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, exponent);
    numeral.append(buf, r.ptr);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(numeral.data(), numeral.data() + numeral.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow (no double holds it) from underflow (rounds to zero) by
    // the decimal order of the first significant digit.
    long long order = 0;
    // For "12E400" the order is 2 + 400 = 402, an overflow that throws. For "1E-400" it is 1 - 400
    // = -399, which gives zero with the numeral's sign.
    std::size_t lead = int_digits.find_first_not_of('0');
    if (lead != std::string_view::npos) {
      order = static_cast<long long>(int_digits.size() - lead) + exponent;
    } else {
      // Zeros after the point lower the order: ".001E-400" has z = 2 and order -402.
      std::size_t z = frac_digits.find_first_not_of('0');
      if (z == std::string_view::npos) return negative ? -0.0 : 0.0;
      order = -static_cast<long long>(z) + exponent;
    }
    if (order > 0) throw_bad_double(t);
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc{} || end != numeral.data() + numeral.size()) throw_bad_double(t);
  return value;
}

std::int32_t parse_integer(std::string_view input) {
  const std::string_view t = trim_control(input);
  std::size_t i = 0;
  const std::size_t n = t.size();
  bool negative = false;
  if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  bool hex = false;
  if (i < n && (t[i] == '$' || t[i] == 'x' || t[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == n) throw_bad_integer(t);
  std::int64_t value = 0;
  if (hex) {
    // Up to 32 bits, read as the two's complement value they hold.
    for (; i < n; ++i) {
      int d = platform::rtl::hex_digit(t[i]);
      if (d < 0) throw_bad_integer(t);
      value = value * 16 + d;
      // Checking after each digit also keeps the 64-bit accumulator from overflowing on long
      // input. Leading zeros do no harm.
      if (value > 0xFFFFFFFFll) throw_bad_integer(t);
    }
    // "$FFFFFFFF" gives -1. The negation below is done unsigned, so "-$80000000" wraps to the
    // lowest value instead of overflowing a signed type.
    auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(bits)) : bits;
  }
  for (; i < n; ++i) {
    if (!IsDigit(t[i])) throw_bad_integer(t);
    value = value * 10 + (t[i] - '0');
    // The limit is one above the highest int32 so that "-2147483648" gets through; the check after
    // the sign is applied rejects the same digits without a minus.
    if (value > 2147483648ll) throw_bad_integer(t);
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) throw_bad_integer(t);
  return static_cast<std::int32_t>(value);
}

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-INF" : "INF";
    return;
  }
  // Negative zero compares equal to zero too, so its sign is dropped.
  if (value == 0) {
    out += '0';
    return;
  }
  // 18 significant digits, correctly rounded: "d.ddddddddddddddddde+XX".
  char sci[40];
  // The absolute value keeps the layout fixed: digit at 0, point at 1, 17 digits from 2, "e" at 19
  // and the exponent's sign at 20. The copying below relies on these positions.
  auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific, 17);
  char digits[18];
  digits[0] = sci[0];
  for (int k = 1; k < 18; ++k) digits[k] = sci[k + 1];
  int exp10 = 0;
  const char* exp_text = sci + 20;  // after "e"; from_chars takes "-" but not "+"
  if (*exp_text == '+') ++exp_text;
  std::from_chars(exp_text, r.ptr, exp10);
  int e = exp10 + 1;  // value = 0.d1d2... * 10^e
  // Round to 15 digits by the 16th alone.
  int k = 15;
  // Nines turn to zeros while the carry moves left. 999999999999999.875 carries out of all 15
  // digits, becomes a single 1 with e raised from 15 to 16, and prints as "1E15".
  if (digits[15] >= '5') {
    int j = 14;
    while (j >= 0 && digits[j] == '9') digits[j--] = '0';
    if (j < 0) {
      digits[0] = '1';
      k = 1;
      ++e;
    } else {
      ++digits[j];
    }
  }
  while (k > 0 && digits[k - 1] == '0') --k;
  if (value < 0) out += '-';
  // 0.0001 has e = -3 and prints in full; 0.00001 has e = -4 and becomes "1E-5". At the other end
  // 1E14 has e = 15 and is still written out.
  if (e >= -3 && e <= 15) {
    if (e <= 0) {
      out += '0';
      out += '.';
      out.append(static_cast<std::size_t>(-e), '0');
      out.append(digits, static_cast<std::size_t>(k));
    } else {
      // With digits "15" and e = 4 two zeros are added, giving "1500"; with "125" and e = 2 the
      // point falls inside, giving "12.5".
      if (k <= e) {
        out.append(digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(e - k), '0');
      } else {
        out.append(digits, static_cast<std::size_t>(e));
        out += '.';
        out.append(digits + e, static_cast<std::size_t>(k - e));
      }
    }
    return;
  }
  out += digits[0];
  if (k > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(k - 1));
  }
  out += 'E';
  // e counts from a leading "0.", while the exponent form has one digit before the point, hence
  // one less.
  int shown = e - 1;
  if (shown < 0) out += '-';
  char buf[8];
  auto er = std::to_chars(buf, buf + sizeof buf, shown < 0 ? -shown : shown);
  out.append(buf, er.ptr);
}

std::string format_double(double value) {
  std::string s;
  append_double(s, value);
  return s;
}

void append_integer(std::string& out, std::int32_t value) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace service
