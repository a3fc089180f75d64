#pragma once
// File access: FileExists and the file-system seam through which the audit
// log reads, locks and replaces its file, so tests can make it fail.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/rtl/exception.h"

namespace platform::rtl {

TARVEL_DECLARE_EXCEPTION(EFileError, Exception);
// "Cannot open file "<name>". <system reason>"
TARVEL_DECLARE_EXCEPTION(EFOpenError, EFileError);
// "Cannot create file "<name>". <system reason>"
TARVEL_DECLARE_EXCEPTION(EFCreateError, EFileError);

// True when `path` names a regular file (or a link to one); a directory is
// not a file.
bool FileExists(const std::string& path);

// Reads the whole of the regular file at `path` (or the one a link names)
// into `contents`, through one descriptor, so that the file checked is the
// file read, and never more than `max_bytes` of it. Returns "" on success,
// else why not: the system's reason when it cannot be opened or read, "Not
// a regular file" for a directory, device, pipe or socket (none of which is
// waited for), "File too large" when it holds more than `max_bytes`.
std::string read_regular_file(const std::string& path, std::size_t max_bytes, std::string& contents);

// Held while a writer reloads, extends and replaces a file; released when
// destroyed.
class TFileLock {
 public:
  virtual ~TFileLock() = default;
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;
  virtual bool FileExists(const std::string& path) = 0;
  // The whole file; EFOpenError when it cannot be opened or read.
  virtual std::string ReadFile(const std::string& path) = 0;
  // Replaces the file's contents as one step: the new contents are written
  // to a temporary file in the same directory, flushed to disk and renamed
  // over `path`, so a reader or a crash sees the old file or the new one,
  // never a part. EFCreateError when that fails; `path` is then unchanged.
  virtual void ReplaceFile(const std::string& path, const std::string& contents) = 0;
  // Blocks until no other holder (thread or process) of the lock of
  // `path`'s directory remains, then holds it. EFOpenError when the
  // directory cannot be opened.
  virtual std::unique_ptr<TFileLock> LockDirectoryOf(const std::string& path) = 0;
};

// The real file system of the process.
TFileSystem& DiskFileSystem();

}  // namespace platform::rtl
