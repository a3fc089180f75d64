#include "platform/rtl/string_list.h"

namespace platform::rtl {

std::string TStringList::Text() const {
  std::size_t size = 0;
  for (const auto& line : lines_) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TStringList::SetText(std::string_view text) {
  // The log reloads its whole file before every entry: the strings already
  // held are reused, so a reload of an unchanged file allocates nothing.
  ++version_;
  std::size_t count = 0;
  auto put = [&](std::string_view line) {
    if (count < lines_.size()) lines_[count].assign(line);
    else lines_.emplace_back(line);
    ++count;
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') continue;
    put(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) put(text.substr(start));
  lines_.resize(count);
}

}  // namespace platform::rtl
