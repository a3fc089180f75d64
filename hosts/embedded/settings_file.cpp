#include "hosts/embedded/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hosts/embedded/option_table.h"
#include "hosts/embedded/options.h"

namespace hosts::embedded {
namespace {

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string cannot_read(const std::string& path, int error) {
  return "cannot read the configuration file " + path + ": " + std::strerror(error);
}

// Closes the descriptor however the reading ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::vector<SettingsLine> split_settings(const std::string& text, const std::string& where) {
  std::vector<SettingsLine> lines;
  int number = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    ++number;
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (end - begin > kMaxSettingsLine) {
      throw UsageError(where + ":" + std::to_string(number) + ": a line of more than " +
                       std::to_string(kMaxSettingsLine) + " bytes: " +
                       quoted_excerpt(std::string_view(text).substr(begin, end - begin)));
    }
    std::string_view line = std::string_view(text).substr(begin, end - begin);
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
    if (!line.empty()) lines.push_back({number, std::string(line)});
  }
  return lines;
}

std::vector<SettingsLine> read_settings_file(const std::string& path) {
  // Opened without waiting: a FIFO without a writer would hold the start for ever.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) throw UsageError(cannot_read(path, errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw UsageError(cannot_read(path, errno));
  // The null device is the usual way to say "no settings": it reads as
  // empty and never blocks.
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return {};
  if (!S_ISREG(st.st_mode)) {
    throw UsageError("cannot read the configuration file " + path + ": " + file_kind(st.st_mode) +
                     ", not a regular file");
  }
  const std::string too_large = "the configuration file " + path + " is larger than " +
                                std::to_string(kMaxSettingsBytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > kMaxSettingsBytes) throw UsageError(too_large);
  // The file may grow while it is read: one byte more than the bound tells.
  std::string text(kMaxSettingsBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError(cannot_read(path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxSettingsBytes) throw UsageError(too_large);
  text.resize(got);
  return split_settings(text, path);
}

}  // namespace hosts::embedded
