/*
 * Splits the text of a settings file into numbered setting lines. The file is read whole under its
 * size cap first, then cut at newlines, stripped of comments and blanks, and kept where anything
 * is left. Any refusal is thrown as a UsageError, so a caller gets all the lines or none.
 */
#include "hosts/embedded/settings_file.h"

#include "hosts/embedded/option_table.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/regular_file.h"

namespace hosts::embedded {
namespace {

constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::vector<SettingsLine> split_settings(const std::string& text, const std::string& where) {
  std::vector<SettingsLine> lines;
  int number = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    ++number;
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // Measured before the comment is cut off, so a setting followed by an overlong comment is
    // refused too.
    if (end - begin > kMaxSettingsLine) {
      throw UsageError(where + ":" + std::to_string(number) + ": a line of more than " +
                       std::to_string(kMaxSettingsLine) + " bytes: " +
                       quoted_excerpt(std::string_view(text).substr(begin, end - begin)));
    }
    std::string_view line = std::string_view(text).substr(begin, end - begin);
    // For a last line without a newline this is size() + 1, hence the loop's test with < rather
    // than !=.
    begin = end + 1;
    // A # at the start or after a blank begins a comment.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '#' && (i == 0 || blank(line[i - 1]))) {
        line = line.substr(0, i);
        break;
      }
    }
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    // Dropped lines count too: "\n# c\nworkers = 8" gives one entry, with number 3.
    if (!line.empty()) lines.push_back({number, std::string(line)});
  }
  return lines;
}

std::vector<SettingsLine> read_settings_file(const std::string& path) {
  const RegularFile file = read_regular_file(path, kMaxSettingsBytes);
  switch (file.status) {
    case RegularFile::Status::ok:
      return split_settings(file.text, path);
    // The null device is the usual way to say "no settings".
    case RegularFile::Status::null_device:
      return {};
    case RegularFile::Status::too_large:
      throw UsageError("the configuration file " + path + " is larger than " + std::to_string(kMaxSettingsBytes) +
                       " bytes");
    case RegularFile::Status::unreadable:
    case RegularFile::Status::not_regular:
      break;
  }
  throw UsageError("cannot read the configuration file " + path + ": " + why_unusable(file, kMaxSettingsBytes));
}

}  // namespace hosts::embedded
