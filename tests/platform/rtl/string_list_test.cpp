#include "platform/rtl/string_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::rtl {
namespace {

// Each row: text read, lines expected.
struct SplitCase {
  std::string_view text;
  std::vector<std::string> lines;
};
const SplitCase kSplits[] = {
    {"", {}},
    {"a", {"a"}},
    {"a\r\nb\r\n", {"a", "b"}},
    {"a\rb\nc", {"a", "b", "c"}},
    {"a\n\rb", {"a", "", "b"}},  // LF then a lone CR: two breaks
    {"\r\n\r\n", {"", ""}},
    {"x\r\r\ny", {"x", "", "y"}},
    {std::string_view("n\0ul\xFF\r\n", 7), {std::string("n\0ul\xFF", 5)}},
};

TEST(StringList, SplitsAtCrLfLoneCrAndLoneLf) {
  for (const auto& [text, lines] : kSplits) {
    TStringList list;
    list.Add("left over");
    list.SetText(text);
    EXPECT_EQ(list.Strings(), lines) << testing::PrintToString(std::string(text));
  }
}

TEST(StringList, TextEndsEveryLineWithCrLf) {
  TStringList list;
  EXPECT_EQ(list.Text(), "");
  list.Add("a");
  list.Add("");
  list.Add("a");  // duplicates stay, in the order added
  EXPECT_EQ(list.Text(), "a\r\n\r\na\r\n");
  list.SetText("one\rtwo");
  EXPECT_EQ(list.Text(), "one\r\ntwo\r\n");
}

}  // namespace
}  // namespace platform::rtl
