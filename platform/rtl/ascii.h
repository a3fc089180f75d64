#pragma once
// ASCII letter case for names that compare without regard to case (methods,
// masks, server variables, port types, component and field names): only
// A-Z and a-z fold, whatever the C locale says.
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

}  // namespace platform::rtl
