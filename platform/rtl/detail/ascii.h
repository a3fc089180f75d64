#pragma once
// ASCII case folding for names (component, property and field names), which
// compare without regard to case and never follow the C locale.
#include <algorithm>
#include <string_view>

namespace platform::rtl::detail {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace platform::rtl::detail
