#pragma once
// TStringList: an ordered list of byte strings, unsorted, duplicates allowed,
// kept in the order added.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rtl {

class TStringList {
 public:
  std::size_t Count() const noexcept { return lines_.size(); }
  bool Empty() const noexcept { return lines_.empty(); }
  const std::string& operator[](std::size_t index) const { return lines_.at(index); }
  std::string& operator[](std::size_t index) { return lines_.at(index); }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Clear() noexcept { lines_.clear(); }
  void Delete(std::size_t index) { lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index)); }
  void Insert(std::size_t index, std::string line) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), std::move(line));
  }
  const std::vector<std::string>& Strings() const noexcept { return lines_; }

  // Every line followed by CR LF, the last one included.
  std::string Text() const;
  // Replaces the list with the lines of `text`, split at CR LF, at a lone
  // CR and at a lone LF; a last line without a break still counts, and an
  // empty text gives an empty list.
  void SetText(std::string_view text);

  auto begin() const noexcept { return lines_.begin(); }
  auto end() const noexcept { return lines_.end(); }
  bool operator==(const TStringList&) const = default;

 private:
  std::vector<std::string> lines_;
};

}  // namespace platform::rtl
