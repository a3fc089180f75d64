#pragma once
// TStringList: an ordered list of byte strings, unsorted, duplicates allowed,
// kept in the order added.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rtl {

class TStringList {
 public:
  std::size_t Count() const noexcept { return lines_.size(); }
  bool Empty() const noexcept { return lines_.empty(); }
  const std::string& operator[](std::size_t index) const { return lines_.at(index); }
  std::string& operator[](std::size_t index) {
    ++version_;
    return lines_.at(index);
  }
  void Add(std::string line) {
    ++version_;
    lines_.push_back(std::move(line));
  }
  void Clear() noexcept {
    ++version_;
    lines_.clear();
  }
  void Delete(std::size_t index) {
    ++version_;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  void Insert(std::size_t index, std::string line) {
    ++version_;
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
  bool operator==(const TStringList& other) const { return lines_ == other.lines_; }

  // Changes whenever the list may have changed (a line handed out for
  // writing counts), so that an owner can tell that it is still as it left it.
  std::uint64_t Version() const noexcept { return version_; }

 private:
  std::vector<std::string> lines_;
  std::uint64_t version_ = 0;
};

}  // namespace platform::rtl
