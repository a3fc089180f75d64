/*
 * Converts text between single-byte code page 1252 and UTF-8, one character at a time. Bytes below
 * 0x80 and from 0xA0 up equal their Unicode code points, so only the 32 values between need the
 * table, which is indexed in one direction and searched in the other. Decoding UTF-8 checks each
 * sequence in full before mapping it, and a bad one costs a single substitute.
 */
#include "platform/rtl/cp1252.h"

#include <cstdint>

namespace platform::rtl {

namespace {
// Unicode code points of the bytes 0x80..0x9F; 0 for the five undefined
// bytes, which map to the C1 control of the same value.
constexpr char16_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Three bytes are enough because the characters of the code page all lie below U+10000. For
// example, byte 0x80 is U+20AC and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Returns the byte value, or -1 when the code page has no such character.
int ToCp1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i) {
    // A zero entry matches only the control character of the same value, so U+0081 gives 0x81,
    // while U+0080 has no match because its slot holds U+20AC.
    if (kHigh[i] != 0 ? kHigh[i] == c : c == static_cast<char32_t>(0x80 + i)) return 0x80 + i;
  }
  return -1;
}
}  // namespace

std::string cp1252_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      AppendUtf8(out, kHigh[b - 0x80] ? kHigh[b - 0x80] : b);
    } else {
      AppendUtf8(out, b);
    }
  }
  return out;
}

std::string utf8_to_cp1252(std::string_view text, char substitute) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they get length 0, as stray
    // continuation bytes do.
    int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (b >= 0xF5) len = 0;
    char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0;
    for (int k = 1; ok && k < len; ++k) {
      const std::size_t at = i + static_cast<std::size_t>(k);
      if (at >= n || (byte(at) & 0xC0) != 0x80) {
        ok = false;
        // For E2 82 41 this gives k = 2: the two bytes become one substitute and the 41 is read
        // afresh as "A".
        len = k;  // resynchronise at the offending byte
        break;
      }
      c = (c << 6) | (byte(at) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed.
    if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
               (c >= 0xD800 && c <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out += substitute;
      // Length 0 still advances by one byte, or the loop would never end.
      i += len > 0 ? static_cast<std::size_t>(len) : 1;
      continue;
    }
    int mapped = ToCp1252(c);
    out += mapped < 0 ? substitute : static_cast<char>(mapped);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace platform::rtl
