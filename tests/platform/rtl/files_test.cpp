/*
 * Checks the file functions against a real file system: what counts as a regular file, how a file
 * is replaced as a whole, and how failures are reported. Each test first makes a ScratchDir and
 * then uses relative names, which are expected to land in that directory. Contents are read back
 * independently with ReadBytes, and counting directory entries reveals temporary files left behind
 * by a replacement.
 */
#include "platform/rtl/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/scratch_dir.h"

namespace platform::rtl {
namespace {

namespace fs = std::filesystem;
using tarvel_test::ReadBytes;
using tarvel_test::ScratchDir;
using tarvel_test::WriteBytes;

// The iterator leaves out "." and "..", so a directory holding one file counts 1.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, FileExistsOnlyForRegularFiles) {
  ScratchDir dir;
  WriteBytes("plain", "x");
  fs::create_directory("folder");
  fs::create_symlink("plain", "link");
  EXPECT_TRUE(FileExists("plain"));
  EXPECT_TRUE(FileExists("link"));
  EXPECT_FALSE(FileExists("folder"));
  EXPECT_FALSE(FileExists("missing"));
}

TEST(Files, ReplaceFileWritesTheWholeContentsAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  TFileSystem& disk = DiskFileSystem();
  disk.ReplaceFile("log.txt", "first\r\n");
  // The length is explicit because the text holds a NUL, at which a plain literal would end.
  disk.ReplaceFile("log.txt", std::string("second\r\n\0\xFF", 10));
  EXPECT_EQ(ReadBytes("log.txt"), std::string("second\r\n\0\xFF", 10));
  EXPECT_EQ(disk.ReadFile("log.txt"), std::string("second\r\n\0\xFF", 10));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Files, ReplaceFileKeepsTheModeOfTheFileItReplaces) {
  ScratchDir dir;
  TFileSystem& disk = DiskFileSystem();
  // A new file gets 0666 without the mask's bits: 0666 & ~027 = 0640. The mask belongs to the
  // whole process, so it is put back at once.
  mode_t old_mask = ::umask(027);
  disk.ReplaceFile("new.txt", "x");
  ::umask(old_mask);
  EXPECT_EQ(fs::status("new.txt").permissions(), fs::perms(0640));
  // 0604 differs from the 0640 above, so finding it after the replacement shows it was taken from
  // the old file.
  fs::permissions("new.txt", fs::perms(0604));
  disk.ReplaceFile("new.txt", "y");
  EXPECT_EQ(fs::status("new.txt").permissions(), fs::perms(0604));
}

// A log that is a symbolic link is read through the link, and then the
// link itself is replaced by a regular file: whatever it pointed at is
// never written.
TEST(Files, ReplacingALinkReplacesTheLinkNotItsTarget) {
  ScratchDir dir;
  WriteBytes("target.txt", "line 1\r\n");
  fs::create_symlink("target.txt", "log.txt");
  TFileSystem& disk = DiskFileSystem();
  EXPECT_EQ(disk.ReadFile("log.txt"), "line 1\r\n");
  disk.ReplaceFile("log.txt", "line 1\r\nline 2\r\n");
  EXPECT_FALSE(fs::is_symlink("log.txt"));
  EXPECT_EQ(ReadBytes("log.txt"), "line 1\r\nline 2\r\n");
  EXPECT_EQ(ReadBytes("target.txt"), "line 1\r\n");
}

TEST(Files, FailuresNameTheFileAndLeaveItUnchanged) {
  ScratchDir dir;
  TFileSystem& disk = DiskFileSystem();
  fs::create_directory("log.txt");  // a directory where the file should be
  try {
    disk.ReplaceFile("log.txt", "data");
    FAIL() << "replacing a directory succeeded";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message().rfind("Cannot create file \"log.txt\". ", 0), 0u) << e.Message();
  }
  EXPECT_TRUE(fs::is_directory("log.txt"));
  // Only the directory itself remains: the failed replacement left no temporary file.
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_THROW(disk.ReplaceFile("no/such/dir/log.txt", "data"), EFCreateError);
  EXPECT_THROW(disk.ReadFile("missing.txt"), EFOpenError);
  EXPECT_THROW(disk.LockDirectoryOf("no/such/dir/log.txt"), EFOpenError);
}

// Only regular files are read, never more than the limit, and nothing waits
// for a writer.
TEST(Files, ReadRegularFileReadsOnlyRegularFilesWithinTheLimit) {
  ScratchDir dir;
  WriteBytes("ten", "0123456789");
  fs::create_symlink("ten", "link");
  fs::create_directory("folder");
  // Opening a FIFO for reading normally blocks until a writer comes; none does here, so a reader
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  struct Case {
    std::string path;
    // Inclusive: ten bytes pass with 10 and are refused with 9.
    std::size_t limit;
    std::string why;  // "" when read
  };
  const Case cases[] = {
      {"ten", 10, ""},
      {"link", 10, ""},
      {"ten", 9, "File too large"},
      {"missing", 10, "No such file or directory"},
      {"folder", 10, "Not a regular file"},
      {"fifo", 10, "Not a regular file"},
      {"/dev/zero", 1 << 20, "Not a regular file"},
      {"/dev/null", 10, "Not a regular file"},
      // A regular file that reports no size but holds more than the limit.
      {"/proc/self/status", 16, "File too large"},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that a refused read clears it.
    std::string contents = "stale";
    EXPECT_EQ(read_regular_file(c.path, c.limit, contents), c.why) << c.path;
    EXPECT_EQ(contents, c.why.empty() ? "0123456789" : "") << c.path;
  }
}

}  // namespace
}  // namespace platform::rtl
