#pragma once
// Numbers as they travel in envelopes. Never depends on the process locale:
// the decimal separator on the wire is always ".".
#include <cstdint>
#include <string>
#include <string_view>

namespace service {

// Characters with code 32 or less removed at both ends.
std::string_view trim_control(std::string_view text);

// "NaN", "INF", "-INF" (any letter case) or a numeral: optional sign, digits,
// optional "." and digits, optional exponent ("E"/"e", optional sign,
// digits; digits are taken only while the exponent read so far is below
// 500). The text is trimmed first. Fails with EConvertError
// "'%s' is not a valid floating point value" (the trimmed text inserted, see
// throw_bad_double).
double parse_double(std::string_view text);

// Optional sign, then decimal digits, or hexadecimal digits after "$", "x",
// "X", "0x" or "0X". Trimmed first. Fails with EConvertError
// "'%s' is not a valid integer value".
std::int32_t parse_integer(std::string_view text);

// The failures of the two: EConvertError with the text inserted, cut to
// its first kMaxEchoBytes bytes and "..." when it is longer (echo_text.h).
[[noreturn]] void throw_bad_double(std::string_view text);
[[noreturn]] void throw_bad_integer(std::string_view text);

// "NaN", "INF", "-INF", or the general format with at most 15 significant
// digits ("1.5", "1E-5", "1E15", "0.333333333333333").
std::string format_double(double value);
void append_double(std::string& out, double value);
void append_integer(std::string& out, std::int32_t value);

}  // namespace service
