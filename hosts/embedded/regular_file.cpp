/*
 * Opens a path without blocking, looks at what kind of file it is, and either reads it into memory
 * up to a bound or reports why not. read_regular_file does the whole job; unusable_file makes
 * similar checks without reading, for callers that open the path themselves. Both record the
 * outcome in a RegularFile, which why_unusable turns into words.
 */
#include "hosts/embedded/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hosts::embedded {
namespace {

// Closes the descriptor however the reading ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

RegularFile read_regular_file(const std::string& path, std::size_t most) {
  RegularFile out;
  const auto fail = [&out](RegularFile::Status status) {
    out.status = status;
    // errno is saved while the result is built, before Descriptor's close can change it.
    out.error = status == RegularFile::Status::unreadable ? errno : 0;
    return out;
  };
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return fail(RegularFile::Status::unreadable);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(RegularFile::Status::unreadable);
  // Tested before out.mode is set, so a null_device result carries mode 0 and a caller must name
  // the kind itself.
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return fail(RegularFile::Status::null_device);
  out.mode = st.st_mode;
  if (!S_ISREG(st.st_mode)) return fail(RegularFile::Status::not_regular);
  if (static_cast<uint64_t>(st.st_size) > most) return fail(RegularFile::Status::too_large);
  // The file may grow while it is read, and a file of /proc says it has no
  // size at all: one byte more than the bound tells.
  out.text.resize(std::min<uint64_t>(most, static_cast<uint64_t>(st.st_size) + 4096) + 1);
  std::size_t got = 0;
  for (;;) {
    // The buffer doubles up to most + 1. With most 10000 and a reported size of 0 it goes 4097,
    // 8194, 10001; filling the last proves the file too large, while a file of exactly 10000 bytes
    // leaves one byte free and ends on a read of 0.
    if (got == out.text.size()) {
      if (got > most) break;
      out.text.resize(std::min(most + 1, 2 * got));
    }
    const ssize_t n = ::read(file.fd, out.text.data() + got, out.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(RegularFile::Status::unreadable);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > most) {
    out.text.clear();
    return fail(RegularFile::Status::too_large);
  }
  out.text.resize(got);
  return out;
}

std::string unusable_file(const std::string& path, std::size_t most) {
  RegularFile file;
  Descriptor fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
    file.status = RegularFile::Status::unreadable;
    file.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    // The null device is not told apart here: it counts as a character device, and so as unusable.
    file.status = RegularFile::Status::not_regular;
    file.mode = st.st_mode;
  } else if (static_cast<uint64_t>(st.st_size) > most) {
    file.status = RegularFile::Status::too_large;
  }
  return why_unusable(file, most);
}

std::string why_unusable(const RegularFile& file, std::size_t most) {
  switch (file.status) {
    case RegularFile::Status::unreadable:
      return std::strerror(file.error);
    case RegularFile::Status::not_regular:
      return file_kind(file.mode) + ", not a regular file";
    case RegularFile::Status::too_large:
      return "larger than " + std::to_string(most) + " bytes";
    case RegularFile::Status::ok:
    case RegularFile::Status::null_device:
      break;
  }
  return {};
}

}  // namespace hosts::embedded
