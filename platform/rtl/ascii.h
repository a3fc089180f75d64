#pragma once
// ASCII letter case for names that compare without regard to case (methods,
// masks, server variables, port types, component and field names): only
// A-Z and a-z fold, whatever the C locale says. And the value of a hex
// digit, for the texts that carry them (percent escapes, GUIDs, hex
// numerals, bytea).
#include <algorithm>
#include <string_view>

namespace platform::rtl {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// 0-15 for 0-9, a-f and A-F; -1 for every other character.
constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform::rtl
