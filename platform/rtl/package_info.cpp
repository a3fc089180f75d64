/*
 * Turns the notes embedded in a library file into structs. ReadPackageResources loads the bytes
 * and hands them to ParsePackageResources, which walks the PT_NOTE segments and passes each
 * description with the right owner and type to one of the two decoders. The decoders pull their
 * fields through one forward-moving cursor, so the order of their statements is the file format
 * and has to match the encoders in the header. A size that runs past its data ends in
 * EPackageError.
 */
#include "platform/rtl/package_info.h"

#include <elf.h>

#include <cstring>

#include "platform/rtl/elf_file.h"
#include "platform/rtl/files.h"

namespace platform::rtl {

namespace {

// Borrows the bytes, which must outlive the reader. Reads go through need() before they touch a
// byte, so pos_ never passes the end and the subtraction in need() cannot wrap.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() {
    need(1);
    return bytes_[pos_++];
  }
  std::uint16_t u16() {
    std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  std::uint32_t u32() {
    std::uint32_t lo = u16();
    return lo | (static_cast<std::uint32_t>(u16()) << 16);
  }
  std::string str() {
    std::size_t start = pos_;
    while (true) {
      need(1);
      if (bytes_[pos_++] == 0) break;
    }
    return std::string(reinterpret_cast<const char*>(bytes_.data() + start), pos_ - start - 1);
  }
  // A count of items that each take at least `min_size` bytes.
  std::uint32_t count(std::size_t min_size) {
    std::uint32_t n = u32();
    // Refuses a corrupt count before an item is read: with 10 bytes left and min_size 2, a count
    // of 5 passes and 6 raises.
    if (n > (bytes_.size() - pos_) / min_size) throw EPackageError("Package resource count out of range");
    return n;
  }

 private:
  void need(std::size_t n) const {
    if (bytes_.size() - pos_ < n) throw EPackageError("Package resource is truncated");
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

template <typename T>
T read_struct(std::span<const std::uint8_t> file, std::uint64_t offset) {
  T value;
  // Comparing the offset first keeps the subtraction from wrapping. The memcpy below allows the
  // struct to start at an unaligned offset.
  if (offset > file.size() || file.size() - offset < sizeof(T))
    throw EPackageError("ELF file is truncated");
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

std::string FormatVersion(const std::array<std::uint16_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::string VersionTableKey(const TVersionInfo& info) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Language 0x0416 and code page 1252 (0x04E4) combine to 0x041604E4. The loop writes the lowest
  // digit last in the string and moves left, so leading zeros are kept.
  std::uint32_t key = (static_cast<std::uint32_t>(info.language) << 16) | info.code_page;
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, key >>= 4) out[static_cast<std::size_t>(i)] = kHex[key & 0xF];
  return out;
}

TPackageInfo DecodePackageInfo(std::span<const std::uint8_t> desc) {
  ByteReader r(desc);
  TPackageInfo info;
  info.flags = r.u32();
  std::uint8_t kind = r.u8();
  // Checked before the cast, so info.kind holds nothing but declared enumerators.
  if (kind > static_cast<std::uint8_t>(TModuleKind::mkProgram)) throw EPackageError("Unknown module kind");
  info.kind = static_cast<TModuleKind>(kind);
  for (std::uint32_t n = r.count(1); n > 0; --n) info.required.push_back(r.str());
  // A unit takes at least two bytes: its flags and the terminator of an empty name.
  for (std::uint32_t n = r.count(2); n > 0; --n) {
    TContainedUnit u;
    u.flags = r.u8();
    u.name = r.str();
    info.contains.push_back(std::move(u));
  }
  info.name = r.str();
  return info;
}

TVersionInfo DecodeVersionInfo(std::span<const std::uint8_t> desc) {
  ByteReader r(desc);
  TVersionInfo info;
  for (auto& v : info.file_version) v = r.u16();
  for (auto& v : info.product_version) v = r.u16();
  info.file_flags = r.u32();
  info.os = r.u32();
  info.file_type = r.u32();
  info.language = r.u16();
  info.code_page = r.u16();
  for (std::uint32_t n = r.count(2); n > 0; --n) {
    // The key needs its own statement: the evaluation order of function arguments is unspecified,
    // so two str() calls in one argument list could swap key and value.
    std::string key = r.str();
    info.strings.emplace_back(std::move(key), r.str());
  }
  return info;
}

TPackageResources ParsePackageResources(std::span<const std::uint8_t> file) {
  const ElfHeaders headers = read_elf_headers(file);
  TPackageResources out;
  for (const Elf64_Phdr& phdr : headers.segments) {
    if (phdr.p_type != PT_NOTE) continue;
    if (phdr.p_offset > file.size() || file.size() - phdr.p_offset < phdr.p_filesz)
      throw EPackageError("ELF note segment lies outside the file");
    // Values other than 8, including 0 and 1, count as 4.
    const std::uint64_t align = phdr.p_align == 8 ? 8 : 4;
    std::span<const std::uint8_t> seg = file.subspan(phdr.p_offset, phdr.p_filesz);
    std::uint64_t pos = 0;
    while (pos + sizeof(Elf64_Nhdr) <= seg.size()) {
      auto nhdr = read_struct<Elf64_Nhdr>(seg, pos);
      std::uint64_t name_at = pos + sizeof(Elf64_Nhdr);
      // Offsets run from the segment's start. A 7-byte owner in the first note ends at 12 + 7 =
      // 19, so with alignment 4 the description starts at 20. The 32-bit sizes are added in 64
      // bits and cannot wrap.
      std::uint64_t desc_at = align_up(name_at + nhdr.n_namesz, align);
      std::uint64_t next = align_up(desc_at + nhdr.n_descsz, align);
      // This bounds the name as well, which ends no later than the description starts. The padded
      // end is not tested, so a last note without padding is accepted.
      if (desc_at + nhdr.n_descsz > seg.size()) throw EPackageError("ELF note is truncated");
      std::string_view owner(reinterpret_cast<const char*>(seg.data() + name_at), nhdr.n_namesz);
      if (!owner.empty() && owner.back() == '\0') owner.remove_suffix(1);
      if (owner == kNoteOwner) {
        auto desc = seg.subspan(desc_at, nhdr.n_descsz);
        // A later note of the same type replaces the earlier result.
        if (nhdr.n_type == kPackageInfoNote) out.package_info = DecodePackageInfo(desc);
        if (nhdr.n_type == kVersionInfoNote) out.version_info = DecodeVersionInfo(desc);
      }
      pos = next;
    }
  }
  return out;
}

TPackageResources ReadPackageResources(const std::string& path) {
  std::string bytes;
  if (std::string why = read_regular_file(path, kMaxLibraryFileBytes, bytes); !why.empty())
    throw EPackageError("Cannot read package file \"" + path + "\": " + why);
  try {
    return ParsePackageResources(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const EPackageError& e) {
    throw EPackageError("Package file \"" + path + "\": " + e.Message());
  }
}

}  // namespace platform::rtl
