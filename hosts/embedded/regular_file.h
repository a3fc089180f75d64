#pragma once
// Reading a file the host is pointed at (settings, passwords): opened without
// waiting, so that a FIFO without a writer cannot hold the start or a reload
// for ever, and refused unless it is a regular file of at most a bound, so
// that a device or a runaway file costs no memory.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace hosts::embedded {

struct RegularFile {
  enum class Status { ok, unreadable, null_device, not_regular, too_large };
  Status status = Status::ok;
  int error = 0;    // errno, for unreadable
  mode_t mode = 0;  // the file's kind, for not_regular
  std::string text;  // for ok
};

// The whole text of path, of at most most bytes. The null device is told
// apart (status null_device), as a caller may read it as empty.
RegularFile read_regular_file(const std::string& path, std::size_t most);

// Why path may not be handed to a reader that opens it itself and would
// wait on a FIFO or read a device without end (OpenSSL's PEM files): empty
// for a regular file of at most most bytes, else the text why_unusable gives.
std::string unusable_file(const std::string& path, std::size_t most);

// "a directory", "a FIFO", ... for a file that is not regular.
std::string file_kind(mode_t mode);

// Why the file cannot be used: the system's text of error, "a FIFO, not a
// regular file", or "larger than N bytes"; empty for ok and null_device.
std::string why_unusable(const RegularFile& file, std::size_t most);

}  // namespace hosts::embedded
