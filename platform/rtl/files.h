#pragma once
// File access: FileExists and the file-system seam through which the audit
// log reads, locks and replaces its file, so tests can make it fail.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Which file a path names and how far it reaches, to tell that a file is
// still the one last seen, grown only at its end, or not.
struct TFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const TFileIdentity&) const = default;
  bool SameFile(const TFileIdentity& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
};

// The steps of extending a file in place, one call each, so that a test
// can fail or stop ("crash") between any two of them or within a write.
class TAppendableFiles {
 public:
  virtual ~TAppendableFiles() = default;
  // The regular file `path` names, without following a symbolic link;
  // nullopt when it names none (missing, a link, a directory, ...).
  virtual std::optional<TFileIdentity> Identify(const std::string& path) = 0;
  // Bytes [offset, offset + length) of the file, fewer at its end.
  // EFOpenError when it cannot be opened or read.
  virtual std::string ReadRange(const std::string& path, std::uint64_t offset, std::uint64_t length) = 0;
  // Creates or truncates `path`, writes `contents` and flushes the file and
  // its directory to disk. EFCreateError when any step fails.
  virtual void WriteDurably(const std::string& path, const std::string& contents) = 0;
  // Writes `bytes` at `offset` of `path` and flushes it to disk: kWritten.
  // Nothing is written when `path` (not followed if a link) no longer names
  // the file `expected` (kOtherFile) or cannot be opened for writing (its
  // mode, an append-only or immutable file: kRefused). EFCreateError when
  // writing or flushing fails; a part of the bytes may be written then.
  enum class TWriteAt { kWritten, kOtherFile, kRefused };
  virtual TWriteAt WriteAt(const std::string& path, const TFileIdentity& expected, std::uint64_t offset,
                           const std::string& bytes) = 0;
  // Cuts `path` to `size` bytes and flushes it. EFCreateError.
  virtual void Truncate(const std::string& path, std::uint64_t size) = 0;
  // Removes `path`; one that is missing is no error.
  virtual void Remove(const std::string& path) = 0;
  // Whether ReplaceFile would be let replace `path`: its directory can be
  // written and searched by this process, and a sticky directory does not
  // keep the file from it.
  virtual bool Replaceable(const std::string& path) = 0;
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;
  // The steps for extending a file in place; null (the default) when this
  // file system offers only whole reads and replacements.
  virtual TAppendableFiles* Appendable() noexcept { return nullptr; }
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
