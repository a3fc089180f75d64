// Reading UTF-8 sequences: where one ends, and whether XML can hold it.
#include "service/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace service {
namespace {

TEST(Utf8Sequence, SizesWellFormedSequencesAndTellsXmlCharacters) {
  struct Case {
    std::string_view bytes;
    std::size_t size;
    bool xml_char;
  };
  const Case cases[] = {
      {"\xC3\xA9", 2, true},                // U+00E9
      {"\xE2\x82\xAC", 3, true},            // U+20AC
      {"\xF0\x9F\x98\x80", 4, true},        // U+1F600
      {"\xF4\x8F\xBF\xBF", 4, true},        // U+10FFFF, the last one
      {"\xEF\xBF\xBD", 3, true},            // U+FFFD
      {"\xE0\x80\x80", 3, false},           // overlong U+0000
      {"\xF0\x8F\xBF\xBF", 4, false},       // overlong U+FFFF
      {"\xED\xA0\x80", 3, false},           // surrogate U+D800
      {"\xED\xBF\xBF", 3, false},           // surrogate U+DFFF
      {"\xEF\xBF\xBE", 3, false},           // U+FFFE
      {"\xEF\xBF\xBF", 3, false},           // U+FFFF
      {"\xF4\x90\x80\x80", 4, false},       // past U+10FFFF
      {"\xC0\xAF", 0, false},               // a lead byte of overlong forms only
      {"\xC1\xBF", 0, false},
      {"\xF5\x80\x80\x80", 0, false},       // no lead byte at all
      {"\xFF", 0, false},
      {"\x80", 0, false},                   // stray continuation byte
      {"\xE2\x82", 0, false},               // cut short
      {"\xE2\x82(", 0, false},              // continuation byte missing
      {"\xC3\xA9rest", 2, true},            // only the first sequence counts
      {"", 0, false},
  };
  for (const Case& c : cases) {
    const Utf8Sequence s = read_utf8_sequence(c.bytes);
    EXPECT_EQ(s.size, c.size) << testing::PrintToString(c.bytes);
    EXPECT_EQ(s.xml_char, c.xml_char) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace service
