#pragma once
// A 16-byte interface identifier, written in the familiar braced form
// "{E4A2129F-2C2F-410B-8633-2AE693C235E0}".
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/rtl/ascii.h"

namespace service {

struct TGUID {
  std::array<std::uint8_t, 16> bytes{};

  // Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required). The
  // first three groups are stored little-endian, as the binary layout has it.
  static constexpr TGUID Parse(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
      throw std::invalid_argument("malformed GUID");
    }
    constexpr int group_end[] = {9, 14, 19, 24};
    auto hex = [](char c) -> int {
      const int d = platform::rtl::hex_digit(c);
      if (d < 0) throw std::invalid_argument("malformed GUID");
      return d;
    };
    std::array<std::uint8_t, 16> seq{};
    std::size_t n = 0;
    for (std::size_t i = 1; i < 37;) {
      bool dash = false;
      for (int e : group_end) dash = dash || static_cast<int>(i) == e;
      if (dash) {
        if (text[i] != '-') throw std::invalid_argument("malformed GUID");
        ++i;
        continue;
      }
      seq[n++] = static_cast<std::uint8_t>(hex(text[i]) * 16 + hex(text[i + 1]));
      i += 2;
    }
    TGUID g;
    constexpr int order[] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) g.bytes[i] = seq[order[i]];
    return g;
  }

  std::string ToString() const;

  friend constexpr bool operator==(const TGUID&, const TGUID&) = default;
};

}  // namespace service
