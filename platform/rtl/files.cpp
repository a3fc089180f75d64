/*
 * Reads, writes, locks and replaces files through POSIX calls. Disk turns a failed call into an
 * exception carrying the system's reason, while read_regular_file returns the reason as text. Disk
 * holds no state, so one shared instance serves both the whole-file interface and the in-place
 * one. The writing methods take no lock themselves: a writer holds the result of LockDirectoryOf
 * around its reads and writes. An identity taken with Identify is handed back to WriteAt, which
 * compares it with the file it has opened.
 */
#include "platform/rtl/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform::rtl {

namespace {

std::string reason(int err) { return std::strerror(err); }

[[noreturn]] void fail_open(const std::string& path, int err) {
  throw EFOpenError("Cannot open file \"" + path + "\". " + reason(err));
}
[[noreturn]] void fail_create(const std::string& path, int err) {
  throw EFCreateError("Cannot create file \"" + path + "\". " + reason(err));
}

// Owns one descriptor and closes it on every return or throw. A negative number means there is
// nothing to close, so the result of a failed open can be wrapped first and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { int fd = fd_; fd_ = -1; return fd; }

 private:
  int fd_;
};

// "a.log" gives ".", "/a.log" gives "/", and "/var/a.log" gives "/var".
std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write may take fewer bytes than it is given, so the loop advances until none are left. On false,
// errno is still that of the failed write, and callers report it.
bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The mode a newly created file gets: 0666 less the process's umask, read
// without changing it (umask(2) would, for every thread at once).
mode_t new_file_mode() {
  // Stands when the status file cannot be opened or has no Umask line.
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::strncmp(line, "Umask:", 6) == 0) {
        // The field is octal: "0022" becomes 022, which leaves a mode of 0644.
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
        break;
      }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

// The destructor unlocks before the member closes the descriptor. A flock belongs to the open
// file, not to the descriptor number, so closing alone would leave it held while a forked child
// still had a copy.
class DirectoryLock final : public TFileLock {
 public:
  explicit DirectoryLock(int fd) noexcept : fd_(fd) {}
  ~DirectoryLock() override { ::flock(fd_.get(), LOCK_UN); }

 private:
  Fd fd_;
};

TFileIdentity identity_of(const struct stat& st) {
  // Seconds and nanoseconds are joined in one count: 2 s and 5 ns give 2000000005.
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool pwrite_all(int fd, const std::string& data, std::uint64_t offset) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a new directory entry durable. A failure here is not reported; the file's own contents
// have been flushed by then.
void sync_directory_of(const std::string& path) {
  Fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

class Disk final : public TFileSystem, public TAppendableFiles {
 public:
  TAppendableFiles* Appendable() noexcept override { return this; }

  std::optional<TFileIdentity> Identify(const std::string& path) override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_of(st);
  }

  std::string ReadRange(const std::string& path, std::uint64_t offset, std::uint64_t length) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) fail_open(path, errno);
    // The full length is allocated first and cut to what was read: 100 bytes asked for at offset
    // 950 of a 1000-byte file return 50.
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_open(path, errno);
      }
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  void WriteDurably(const std::string& path, const std::string& contents) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, new_file_mode()));
    if (fd.get() < 0) fail_create(path, errno);
    if (!write_all(fd.get(), contents) || ::fsync(fd.get()) != 0) fail_create(path, errno);
    // Closed by hand because close can report an error too. Releasing first keeps the destructor
    // from closing the same number again, which another thread might have been given meanwhile.
    if (::close(fd.release()) != 0) fail_create(path, errno);
    sync_directory_of(path);
  }

  TWriteAt WriteAt(const std::string& path, const TFileIdentity& expected, std::uint64_t offset,
                   const std::string& bytes) override {
    // Not O_APPEND: an append-only file refuses to open without it, as it
    // refuses to be replaced, and the offset is the one the caller checked.
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return TWriteAt::kRefused;
    struct stat st{};
    // The opened descriptor is examined, not the path, so a rename after the open cannot change
    // which file is checked and written. Only device and inode are compared; size and modification
    // time may differ.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !identity_of(st).SameFile(expected))
      return TWriteAt::kOtherFile;
    if (!pwrite_all(fd.get(), bytes, offset) || ::fsync(fd.get()) != 0) fail_create(path, errno);
    return TWriteAt::kWritten;
  }

  void Truncate(const std::string& path, std::uint64_t size) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 || ::fsync(fd.get()) != 0)
      fail_create(path, errno);
  }

  void Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_create(path, errno);
  }

  bool Replaceable(const std::string& path) override {
    const std::string dir = directory_of(path);
    // Renaming over a file needs rights on its directory, not on the file itself. AT_EACCESS asks
    // for the effective user, as the rename will.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    struct stat d{}, f{};
    if (::stat(dir.c_str(), &d) != 0) return false;
    const uid_t me = ::geteuid();
    // In a sticky directory only root, the directory's owner or the file's owner may replace an
    // entry.
    if (!(d.st_mode & S_ISVTX) || me == 0 || d.st_uid == me) return true;
    return ::lstat(path.c_str(), &f) == 0 && f.st_uid == me;
  }

  bool FileExists(const std::string& path) override { return rtl::FileExists(path); }

  std::string ReadFile(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_open(path, errno);
    std::string contents;
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) contents.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_open(path, errno);
      }
      contents.append(buffer, static_cast<std::size_t>(n));
    }
    return contents;
  }

  void ReplaceFile(const std::string& path, const std::string& contents) override {
    std::string temp = path + ".XXXXXX";
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // NUL-terminated copy.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) fail_create(path, errno);
    temp = name.data();
    // Takes the error by value, because unlink may change errno before the message is made.
    auto abandon = [&](int err) {
      ::unlink(temp.c_str());
      fail_create(path, err);
    };
    // Keep the mode of the file being replaced; a new file gets the usual one.
    struct stat st{};
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_file_mode();
    // mkostemp creates the file with mode 0600, whatever the old file had.
    if (::fchmod(fd.get(), mode) != 0) abandon(errno);
    if (!write_all(fd.get(), contents)) abandon(errno);
    // Must come before the rename, or a crash could leave the final name on incomplete contents.
    if (::fsync(fd.get()) != 0) abandon(errno);
    if (::close(fd.release()) != 0) abandon(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) abandon(errno);
    // Make the rename itself durable.
    Fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }

  std::unique_ptr<TFileLock> LockDirectoryOf(const std::string& path) override {
    std::string dir = directory_of(path);
    // The directory is locked because ReplaceFile puts a new inode under the path; a lock on the
    // file would stay with the old one. Each call opens the directory anew, so a thread that
    // already holds this lock would wait for itself.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail_open(dir, errno);
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) fail_open(dir, errno);
    return std::make_unique<DirectoryLock>(fd.release());
  }
};

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes, std::string& contents) {
  contents.clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like any other file that is not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return reason(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return reason(errno);
  if (!S_ISREG(st.st_mode)) return "Not a regular file";
  // Refuses early, before memory is reserved for a size over the limit.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return reason(EFBIG);
  contents.reserve(static_cast<std::size_t>(st.st_size));
  // The size is only a hint (a file may grow while it is read, and some
  // report none): the bytes read are what is bounded.
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      contents.clear();
      return reason(errno);
    }
    // The contents never exceed max_bytes, so the subtraction cannot wrap. With a limit of 100000
    // and 65536 bytes read, 34464 remain, and a next chunk of 40000 is refused.
    if (static_cast<std::size_t>(n) > max_bytes - contents.size()) {
      contents.clear();
      return reason(EFBIG);
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

TFileSystem& DiskFileSystem() {
  static Disk disk;
  return disk;
}

}  // namespace platform::rtl
