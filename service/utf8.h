#pragma once
// Reading UTF-8 one sequence at a time, for the texts this service writes
// into XML: what is not a character an XML document can hold is replaced,
// so that every document sent stays well-formed.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace service {

struct Utf8Sequence {
  // The lead byte and the continuation bytes it announces, when all of them
  // are there; 0 for a byte that begins no sequence (a continuation byte,
  // 0xC0, 0xC1, 0xF5 to 0xFF, an ASCII byte) or a sequence cut short.
  std::size_t size = 0;
  // Those bytes are a character XML can hold: no overlong form, no
  // surrogate, nothing past U+10FFFF, neither U+FFFE nor U+FFFF.
  bool xml_char = false;
};

// The sequence at the start of `bytes`, whose first byte is 0x80 or above.
constexpr Utf8Sequence read_utf8_sequence(std::string_view bytes) noexcept {
  if (bytes.empty()) return {};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  std::size_t size = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) size = 2, cp = b0 & 0x1Fu;
  else if (b0 >= 0xE0 && b0 <= 0xEF) size = 3, cp = b0 & 0x0Fu;
  else if (b0 >= 0xF0 && b0 <= 0xF4) size = 4, cp = b0 & 0x07u;
  else return {};
  if (bytes.size() < size) return {};
  for (std::size_t k = 1; k < size; ++k) {
    const auto b = static_cast<unsigned char>(bytes[k]);
    if ((b & 0xC0u) != 0x80u) return {};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  const bool overlong = (size == 3 && cp < 0x800) || (size == 4 && cp < 0x10000);
  const bool excluded = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
  return {size, !overlong && !excluded};
}

}  // namespace service
