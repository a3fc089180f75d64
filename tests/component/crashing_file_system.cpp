/*
 * An operation that changes contents counts a step through crashing(), alters the `files` map,
 * settles `space` and stamps the path through touch(), whose numbers Identify() reports. Writes in
 * place share put(), which cuts them short for a crash or a full disk; the failure is thrown only
 * after the partial bytes are stored. A replacement is all or nothing, and a crashing truncation
 * or removal changes nothing.
 */
#include "tests/component/crashing_file_system.h"

#include <algorithm>

namespace tarvel_test {

namespace rtl = platform::rtl;

namespace {
[[noreturn]] void no_space(const std::string& path) {
  throw rtl::EFCreateError("Cannot create file \"" + path + "\". No space left on device");
}
}  // namespace

// The clock moves on at each call, so two changes never share a time; the inode stays the same
// unless the file is replaced or was never seen.
void CrashingFileSystem::touch(const std::string& path, bool new_inode) {
  if (new_inode || !inodes_.count(path)) inodes_[path] = next_inode_++;
  changed_[path] = ++clock_;
}

bool CrashingFileSystem::put(std::string& file, std::uint64_t offset, const std::string& bytes, bool crash) {
  std::uint64_t n = bytes.size();
  if (crash) n = static_cast<std::uint64_t>(static_cast<double>(n) * keep);
  const std::uint64_t end = offset + n;
  const std::uint64_t growth = end > file.size() ? end - file.size() : 0;
  // Only bytes past the old end cost space. Appending 10 bytes with 4 left gives growth 10 and n =
  // 10 - 6 = 4: four bytes land and the result is false.
  if (growth > space) n -= growth - space;
  if (file.size() < offset) file.resize(offset, '\0');
  file.replace(offset, std::min<std::uint64_t>(n, file.size() - offset), bytes.substr(0, n));
  space -= std::min(space, growth);
  return n == bytes.size();
}

std::string CrashingFileSystem::ReadFile(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) throw rtl::EFOpenError("Cannot open file \"" + path + "\". No such file or directory");
  return it->second;
}

void CrashingFileSystem::ReplaceFile(const std::string& path, const std::string& contents) {
  // Written aside and renamed over: a crash leaves the old file or the new.
  const bool crash = crashing();
  const std::uint64_t old_size = files.count(path) ? files[path].size() : 0;
  if (contents.size() > space) no_space(path);  // the new file is written beside the old one
  // With `keep` below 1 the crash falls before the rename and the old file stays; at 1 it falls
  // after it.
  if (crash && keep < 1) throw Crash{};
  files[path] = contents;
  space = space - contents.size() + old_size;
  touch(path, true);
  if (crash) throw Crash{};
}

std::optional<rtl::TFileIdentity> CrashingFileSystem::Identify(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return rtl::TFileIdentity{1, inodes_[path], it->second.size(), changed_[path]};
}

std::string CrashingFileSystem::ReadRange(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  const std::string& file = ReadFile(path);
  if (offset >= file.size()) return {};
  return file.substr(offset, length);
}

void CrashingFileSystem::WriteDurably(const std::string& path, const std::string& contents) {
  const bool crash = crashing();
  // The file exists and is empty before any byte goes in, so a crash with `keep` at 0 leaves an
  // empty file behind.
  std::string& file = files[path];
  file.clear();
  touch(path);
  const bool whole = put(file, 0, contents, crash);
  if (crash) throw Crash{};
  if (!whole) no_space(path);
}

rtl::TAppendableFiles::TWriteAt CrashingFileSystem::WriteAt(const std::string& path,
                                                           const rtl::TFileIdentity& expected, std::uint64_t offset,
                                                           const std::string& bytes) {
  auto it = files.find(path);
  // Only the inode is compared, and a mismatch returns before a step is counted, because nothing
  // was changed.
  if (it == files.end() || inodes_[path] != expected.inode) return TWriteAt::kOtherFile;
  const bool crash = crashing();
  const bool whole = put(it->second, offset, bytes, crash);
  touch(path);
  if (crash) throw Crash{};
  if (!whole) no_space(path);
  return TWriteAt::kWritten;
}

void CrashingFileSystem::Truncate(const std::string& path, std::uint64_t size) {
  const bool crash = crashing();
  if (crash) throw Crash{};
  auto it = files.find(path);
  if (it == files.end()) throw rtl::EFCreateError("Cannot create file \"" + path + "\". No such file or directory");
  if (it->second.size() > size) space += it->second.size() - size;
  it->second.resize(size, '\0');
  touch(path);
}

void CrashingFileSystem::Remove(const std::string& path) {
  const bool crash = crashing();
  if (crash) throw Crash{};
  if (auto it = files.find(path); it != files.end()) {
    space += it->second.size();
    files.erase(it);
  }
}

}  // namespace tarvel_test
