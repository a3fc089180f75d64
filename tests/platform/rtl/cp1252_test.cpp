// Code page 1252 <-> UTF-8.
#include <gtest/gtest.h>

#include "platform/rtl/cp1252.h"

namespace platform::rtl {
namespace {

// Each row: cp1252 bytes and their UTF-8 form.
const std::pair<std::string_view, std::string_view> kBoth[] = {
    {"plain ASCII", "plain ASCII"},
    {"\xE9\xE7\xE3o", "\xC3\xA9\xC3\xA7\xC3\xA3o"},            // éção
    {"\x80", "\xE2\x82\xAC"},                                // €
    {"\x8A\x9F", "\xC5\xA0\xC5\xB8"},                        // Š Ÿ
    {"\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},              // “q”
    {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
    {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},  // undefined bytes: C1 controls
    {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
};

TEST(Cp1252, ConvertsBothWays) {
  for (auto [cp, utf8] : kBoth) {
    EXPECT_EQ(cp1252_to_utf8(cp), utf8);
    EXPECT_EQ(utf8_to_cp1252(utf8), cp);
  }
  // Every byte survives the round trip.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(utf8_to_cp1252(cp1252_to_utf8(all)), all);
}

TEST(Cp1252, SubstitutesWhatTheCodePageCannotHoldAndMalformedInput) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xE2\x98\x83", "?"},                // snowman
      {"\xF0\x9F\x98\x80x", "?x"},          // emoji (4 bytes)
      {"\xC3", "?"},                        // truncated
      {"\xE2\x82" "A", "?A"},               // truncated, next character kept
      {"\xC0\xAF", "??"},                   // overlong
      {"\xED\xA0\x80", "?"},                // surrogate
      {"\x80", "?"},                        // stray continuation byte
      {"\xF8\x88\x80\x80\x80", "?????"},
  };
  for (auto [utf8, cp] : cases) EXPECT_EQ(utf8_to_cp1252(utf8), cp) << utf8;
  EXPECT_EQ(utf8_to_cp1252("\xE2\x98\x83", '*'), "*");
}

}  // namespace
}  // namespace platform::rtl
