#pragma once
// Reading isapi-host's settings file: one option a line, "name = value" or a
// bare "name" for a switch; blank lines and lines beginning with # are
// skipped, and a # after a blank ends a line's text ("workers = 8  # two
// per core"). The file must be a regular file of at most kMaxSettingsBytes,
// its lines at most kMaxSettingsLine bytes each: a device, a FIFO or a runaway
// file is refused before it costs memory or blocks (the null device reads as
// an empty file).
#include <cstddef>
#include <string>
#include <vector>

namespace hosts::embedded {

inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;
inline constexpr std::size_t kMaxSettingsLine = 4096;

struct SettingsLine {
  int number = 0;    // from 1
  std::string text;  // without the comment and the blanks around it; never empty
};

// The lines of the file that hold a setting. Throws UsageError naming the
// file (and the line) and saying why it cannot be read.
std::vector<SettingsLine> read_settings_file(const std::string& path);

// The setting lines of a file's text, as read_settings_file splits them
// (where names the file in a message).
std::vector<SettingsLine> split_settings(const std::string& text, const std::string& where);

}  // namespace hosts::embedded
