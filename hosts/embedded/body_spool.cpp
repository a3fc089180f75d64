/*
 * Stores a body as it arrives, in three places by position: the memory part up to its bound, then
 * the file, then a scratch buffer holding the tail not yet written. A writer alternates room() and
 * commit(), and size_ tells both which part is being filled. read() can start at any position and
 * joins the three parts again.
 */
#include "hosts/embedded/body_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hosts::embedded {
namespace {

// A body of unknown length (chunked) grows its memory part in steps from
// this size, doubling up to the bound.
constexpr std::size_t kFirstStep = 16 * 1024;

}  // namespace

BodySpool::~BodySpool() { clear(); }

void BodySpool::clear() {
  memory_.reset();
  capacity_ = 0;
  scratch_.reset();
  scratch_used_ = 0;
  size_ = 0;
  // The file has no name by now, so closing its descriptor also frees its disk space.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool BodySpool::open_file() {
  // The system's temporary folder unless one is set.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = !directory_.empty() ? directory_ : tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
#ifdef O_TMPFILE
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return true;
#endif
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string path = dir + "/isapi-host-body-XXXXXX";
  fd_ = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  ::unlink(path.c_str());
  return true;
}

std::span<uint8_t> BodySpool::room(std::size_t most, uint64_t expected) {
  if (size_ < memory_bytes_) {
    const std::size_t used = static_cast<std::size_t>(size_);
    if (used == capacity_) {
      // A known length is allocated at once, up to the bound. Otherwise the size doubles: with a
      // bound of 40 KiB it goes 16, 32, 40 KiB.
      std::size_t want = expected > size_ ? static_cast<std::size_t>(std::min<uint64_t>(expected, memory_bytes_))
                                          : std::min(memory_bytes_, std::max(kFirstStep, capacity_ * 2));
      if (want <= used) want = std::min(memory_bytes_, std::max(kFirstStep, capacity_ * 2));
      std::unique_ptr<uint8_t[]> grown(new uint8_t[want]);
      if (used > 0) std::memcpy(grown.get(), memory_.get(), used);
      memory_ = std::move(grown);
      capacity_ = want;
    }
    // Never reaches past the memory part, so one commit() cannot straddle memory and scratch.
    return {memory_.get() + used, std::min(most, capacity_ - used)};
  }
  if (fd_ < 0 && !open_file()) return {};
  // Allocated only once a body outgrows the memory part; small bodies need neither scratch nor
  // file.
  if (!scratch_) scratch_.reset(new uint8_t[scratch_bytes_]);
  if (scratch_used_ == scratch_bytes_ && !flush_scratch()) return {};
  return {scratch_.get() + scratch_used_, std::min(most, scratch_bytes_ - scratch_used_)};
}

bool BodySpool::commit(std::size_t n) {
  // Tested before size_ grows, so that it picks the same part as the room() call that handed out
  // the space. n must not exceed that span.
  if (size_ < memory_bytes_) {
    size_ += n;
    return true;
  }
  scratch_used_ += n;
  size_ += n;
  return scratch_used_ < scratch_bytes_ || flush_scratch();
}

bool BodySpool::flush_scratch() {
  std::size_t done = 0;
  while (done < scratch_used_) {
    const ssize_t w = ::write(fd_, scratch_.get() + done, scratch_used_ - done);
    // An interrupted write is tried again, and a short one goes on from where it stopped.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  scratch_used_ = 0;
  return true;
}

long BodySpool::read(uint64_t pos, void* dest, std::size_t n) const {
  if (pos >= size_) return 0;
  // Cut to what is committed, so the loop below always finds its bytes in the file or in scratch.
  n = static_cast<std::size_t>(std::min<uint64_t>(n, size_ - pos));
  auto* out = static_cast<uint8_t*>(dest);
  std::size_t done = 0;
  if (pos < memory_bytes_) {
    const std::size_t from_memory = static_cast<std::size_t>(std::min<uint64_t>(n, memory_bytes_ - pos));
    std::memcpy(out, memory_.get() + pos, from_memory);
    done = from_memory;
  }
  // Past the memory part: the file, then what still waits in the scratch
  // buffer.
  const uint64_t file_bytes = size_ > memory_bytes_ ? size_ - memory_bytes_ - scratch_used_ : 0;
  while (done < n) {
    // Offset 0 of the file is body position memory_bytes_. With a bound and scratch of 100 each
    // and 350 bytes committed, the file has 200 and scratch 50; reading 60 from position 290 takes
    // 10 from the file, then 50 from scratch.
    const uint64_t at = pos + done - memory_bytes_;
    if (at < file_bytes) {
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n - done, file_bytes - at));
      // pread leaves the file offset alone, so later flushes still append at the end.
      const ssize_t r = ::pread(fd_, out + done, want, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      done += static_cast<std::size_t>(r);
    } else {
      const std::size_t in_scratch = static_cast<std::size_t>(at - file_bytes);
      const std::size_t take = std::min(n - done, scratch_used_ - in_scratch);
      std::memcpy(out + done, scratch_.get() + in_scratch, take);
      done += take;
    }
  }
  return static_cast<long>(done);
}

}  // namespace hosts::embedded
