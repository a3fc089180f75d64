#pragma once
// Comparison without regard to ASCII letter case, for the names the
// publisher looks up (INI sections, the WS-Inspection path).
#include <string_view>

namespace publishing {

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace publishing
