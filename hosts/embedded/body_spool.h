#pragma once
// Where a request body waits for the extension: its first bytes in memory,
// up to a bound, and what goes beyond it in a temporary file that has no
// name (O_TMPFILE, or a file unlinked as soon as it is made), so that a
// large body costs a request no more memory than the bound and leaves
// nothing behind, whatever ends the process. The memory is allocated as the
// body comes and given back, with the file, by clear().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace hosts::embedded {

class BodySpool {
 public:
  // memory_bytes: what is kept in memory at most; directory: where the file
  // is made (empty: $TMPDIR, else /tmp).
  BodySpool(std::size_t memory_bytes, const std::string& directory)
      : memory_bytes_(memory_bytes),
        scratch_bytes_(std::max<std::size_t>(64, std::min(kScratchBytes, memory_bytes))),
        directory_(directory) {}
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool();

  // Where the next bytes go: at most `most` of them (fewer when the memory
  // part ends sooner). expected: the body's length when it is known, so the
  // memory part is allocated once. Empty when the file cannot be made.
  std::span<uint8_t> room(std::size_t most, uint64_t expected = 0);
  // n bytes of the last room() were written; false when they could not be
  // kept (the file cannot be written: a full disk).
  bool commit(std::size_t n);

  uint64_t size() const { return size_; }
  // The body's first bytes, contiguous: min(size(), memory bound) of them.
  const uint8_t* memory() const { return memory_.get(); }
  std::size_t memory_size() const { return static_cast<std::size_t>(std::min<uint64_t>(size_, memory_bytes_)); }
  // What the spool holds in memory now (allocated, not only used).
  std::size_t memory_held() const { return capacity_ + (scratch_ ? scratch_bytes_ : 0); }
  bool in_file() const { return fd_ >= 0; }

  // Copies up to n bytes from position pos into dest; the count copied, or
  // -1 when the file cannot be read.
  long read(uint64_t pos, void* dest, std::size_t n) const;

  // Forgets the body and gives its memory and its file back.
  void clear();

 private:
  // Bytes for the file go through a buffer of this size (no larger than the
  // memory part), written when it is full.
  static constexpr std::size_t kScratchBytes = 16 * 1024;
  bool open_file();
  bool flush_scratch();

  const std::size_t memory_bytes_;
  const std::size_t scratch_bytes_;
  const std::string& directory_;
  std::unique_ptr<uint8_t[]> memory_;
  std::size_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> scratch_;
  std::size_t scratch_used_ = 0;
  uint64_t size_ = 0;  // bytes committed, in memory, file and scratch
  int fd_ = -1;
};

}  // namespace hosts::embedded
