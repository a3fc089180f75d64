#pragma once
// Code page 1252 (Windows Western European) <-> UTF-8.
#include <string>
#include <string_view>

namespace platform::rtl {

// Every byte of `text` as its Unicode character in UTF-8. The five bytes that
// code page 1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the
// C1 control characters of the same value.
std::string cp1252_to_utf8(std::string_view text);

// Each UTF-8 character as its code page 1252 byte; a character the code page
// cannot hold, and every malformed UTF-8 sequence, becomes `substitute`.
std::string utf8_to_cp1252(std::string_view text, char substitute = '?');

}  // namespace platform::rtl
