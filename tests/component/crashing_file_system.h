#pragma once
// A file system in memory that can "crash": the chosen step (a write, a
// flush to disk, a truncation, a removal, a replacement) does part of its
// work and then stops the program's work by throwing Crash, which nothing in
// the component catches; what was done until then is what a process started
// afterwards finds. Its disk can also be made to fill up after a number of
// bytes. Files have inodes and times of change, as the real ones do.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "platform/rtl/files.h"

namespace tarvel_test {

class CrashingFileSystem final : public platform::rtl::TFileSystem, public platform::rtl::TAppendableFiles {
 public:
  struct Crash {};

  std::map<std::string, std::string> files;
  int steps = 0;            // steps that change a file, counted from the start
  int crash_at = 0;         // the step that crashes, 1-based; 0: none
  double keep = 0.5;        // of a write that crashes, the part that lands
  std::uint64_t space = std::numeric_limits<std::uint64_t>::max();  // bytes the disk can still take

  bool FileExists(const std::string& path) override { return files.count(path) != 0; }
  std::string ReadFile(const std::string& path) override;
  void ReplaceFile(const std::string& path, const std::string& contents) override;
  std::unique_ptr<platform::rtl::TFileLock> LockDirectoryOf(const std::string&) override {
    return std::make_unique<platform::rtl::TFileLock>();
  }
  TAppendableFiles* Appendable() noexcept override { return this; }

  std::optional<platform::rtl::TFileIdentity> Identify(const std::string& path) override;
  std::string ReadRange(const std::string& path, std::uint64_t offset, std::uint64_t length) override;
  void WriteDurably(const std::string& path, const std::string& contents) override;
  TWriteAt WriteAt(const std::string& path, const platform::rtl::TFileIdentity& expected, std::uint64_t offset,
                   const std::string& bytes) override;
  void Truncate(const std::string& path, std::uint64_t size) override;
  void Remove(const std::string& path) override;
  bool Replaceable(const std::string&) override { return true; }

 private:
  // Counts a step; true when it is the one that crashes.
  bool crashing() { return ++steps == crash_at; }
  // Puts `bytes` at `offset` of the file, as much as the crash and the disk
  // let through; true when all of it went.
  bool put(std::string& file, std::uint64_t offset, const std::string& bytes, bool crash);
  void touch(const std::string& path, bool new_inode = false);

  std::map<std::string, std::uint64_t> inodes_;
  std::map<std::string, std::int64_t> changed_;
  std::uint64_t next_inode_ = 1;
  std::int64_t clock_ = 0;
};

}  // namespace tarvel_test
