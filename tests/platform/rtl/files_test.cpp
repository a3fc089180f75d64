#include "platform/rtl/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/component/scratch_dir.h"

namespace platform::rtl {
namespace {

namespace fs = std::filesystem;
using tarvel_test::ReadBytes;
using tarvel_test::ScratchDir;
using tarvel_test::WriteBytes;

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
  disk.ReplaceFile("log.txt", std::string("second\r\n\0\xFF", 10));
  EXPECT_EQ(ReadBytes("log.txt"), std::string("second\r\n\0\xFF", 10));
  EXPECT_EQ(disk.ReadFile("log.txt"), std::string("second\r\n\0\xFF", 10));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Files, ReplaceFileKeepsTheModeOfTheFileItReplaces) {
  ScratchDir dir;
  TFileSystem& disk = DiskFileSystem();
  mode_t old_mask = ::umask(027);
  disk.ReplaceFile("new.txt", "x");
  ::umask(old_mask);
  EXPECT_EQ(fs::status("new.txt").permissions(), fs::perms(0640));
  fs::permissions("new.txt", fs::perms(0604));
  disk.ReplaceFile("new.txt", "y");
  EXPECT_EQ(fs::status("new.txt").permissions(), fs::perms(0604));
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
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_THROW(disk.ReplaceFile("no/such/dir/log.txt", "data"), EFCreateError);
  EXPECT_THROW(disk.ReadFile("missing.txt"), EFOpenError);
  EXPECT_THROW(disk.LockDirectoryOf("no/such/dir/log.txt"), EFOpenError);
}

}  // namespace
}  // namespace platform::rtl
