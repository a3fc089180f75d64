#pragma once
// What a package library tells its host about itself.
//
// - The unit table (GetPackageInfoTable): the package's units in the order
//   of their initialization, each with its initialization and finalization.
// - The package information and the version information: two ELF notes of
//   owner "Tarvel" in the section ".note.tarvel.package", which the host
//   reads from the library file without running any of its code.
//
// The layouts of both notes (all integers little-endian, strings
// NUL-terminated code page 1252):
//   package information (type 1):
//     u32 flags, u8 module kind, u32 required count, that many names,
//     u32 contained count, that many times (u8 unit flags, name),
//     the package name
//   version information (type 2):
//     u16[4] file version, u16[4] product version (most significant first),
//     u32 file flags, u32 operating system, u32 file type,
//     u16 language, u16 code page, u32 string count,
//     that many times (key, value)
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/exception.h"

extern "C" {

// One unit of a package: its name and what it runs when the package is
// initialized and finalized (null: nothing).
struct TPackageUnitEntry {
  const char* name;
  void (*initialization)();
  void (*finalization)();
};

struct TPackageUnitTable {
  std::uint32_t unit_count;
  const TPackageUnitEntry* units;
};

}  // extern "C"

namespace platform::rtl {

TARVEL_DECLARE_EXCEPTION(EPackageError, Exception);

// Package flags.
inline constexpr std::uint32_t pfNeverBuild = 0x01;  // never rebuilt implicitly by the host
inline constexpr std::uint32_t pfDesignOnly = 0x02;  // only for the host at design time
inline constexpr std::uint32_t pfRunOnly = 0x04;     // only for applications at run time

enum class TModuleKind : std::uint8_t { mkPackage = 0, mkLibrary = 1, mkProgram = 2 };

// Unit flags of a contained unit.
inline constexpr std::uint8_t ufMainUnit = 0x01;
inline constexpr std::uint8_t ufPackageUnit = 0x02;

struct TContainedUnitView {
  std::string_view name;
  std::uint8_t flags;
};

// The package information as a package declares it (constant data).
struct TPackageInfoView {
  std::uint32_t flags;
  TModuleKind kind;
  std::span<const std::string_view> required;
  std::span<const TContainedUnitView> contains;
  std::string_view name;
};

struct TContainedUnit {
  std::string name;
  std::uint8_t flags = 0;
  bool operator==(const TContainedUnit&) const = default;
};

// The package information as the host reads it.
struct TPackageInfo {
  std::uint32_t flags = 0;
  TModuleKind kind = TModuleKind::mkPackage;
  std::vector<std::string> required;
  std::vector<TContainedUnit> contains;
  std::string name;
};

// File types and operating systems of the version information.
inline constexpr std::uint32_t kVersionOsWin32 = 0x00000004;
inline constexpr std::uint32_t kVersionFileTypeApplication = 0x00000001;

struct TVersionInfoView {
  std::array<std::uint16_t, 4> file_version;
  std::array<std::uint16_t, 4> product_version;
  std::uint32_t file_flags;
  std::uint32_t os;
  std::uint32_t file_type;
  std::uint16_t language;   // 0x0416: Portuguese (Brazil)
  std::uint16_t code_page;  // 1252
  std::span<const std::pair<std::string_view, std::string_view>> strings;
};

struct TVersionInfo {
  std::array<std::uint16_t, 4> file_version{};
  std::array<std::uint16_t, 4> product_version{};
  std::uint32_t file_flags = 0;
  std::uint32_t os = 0;
  std::uint32_t file_type = 0;
  std::uint16_t language = 0;
  std::uint16_t code_page = 0;
  std::vector<std::pair<std::string, std::string>> strings;  // in table order
};

// "1.0.0.0"
std::string FormatVersion(const std::array<std::uint16_t, 4>& v);
// The string table's key: language and code page as eight hex digits ("041604E4").
std::string VersionTableKey(const TVersionInfo& info);

inline constexpr std::string_view kNoteOwner = "Tarvel";
inline constexpr std::uint32_t kPackageInfoNote = 1;
inline constexpr std::uint32_t kVersionInfoNote = 2;

namespace detail {

class NoteBuilder {
 public:
  constexpr void u8(std::uint8_t v) { bytes_.push_back(v); }
  constexpr void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  constexpr void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  constexpr void str(std::string_view s) {
    for (char c : s) u8(static_cast<std::uint8_t>(c));
    u8(0);
  }
  constexpr void pad() {
    while (bytes_.size() % 4) u8(0);
  }
  constexpr std::size_t size() const { return bytes_.size(); }
  constexpr void patch_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  constexpr std::vector<std::uint8_t> take() { return std::move(bytes_); }

  // The ELF note header and owner name; the description follows, then end_note().
  constexpr void begin_note(std::uint32_t type) {
    u32(static_cast<std::uint32_t>(kNoteOwner.size() + 1));
    desc_size_at_ = size();
    u32(0);
    u32(type);
    str(kNoteOwner);
    pad();
    desc_start_ = size();
  }
  constexpr void end_note() {
    patch_u32(desc_size_at_, static_cast<std::uint32_t>(size() - desc_start_));
    pad();
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t desc_size_at_ = 0;
  std::size_t desc_start_ = 0;
};

}  // namespace detail

// The complete ELF notes (header, owner, description, padding).
constexpr std::vector<std::uint8_t> EncodePackageInfoNote(const TPackageInfoView& info) {
  detail::NoteBuilder b;
  b.begin_note(kPackageInfoNote);
  b.u32(info.flags);
  b.u8(static_cast<std::uint8_t>(info.kind));
  b.u32(static_cast<std::uint32_t>(info.required.size()));
  for (std::string_view r : info.required) b.str(r);
  b.u32(static_cast<std::uint32_t>(info.contains.size()));
  for (const TContainedUnitView& u : info.contains) {
    b.u8(u.flags);
    b.str(u.name);
  }
  b.str(info.name);
  b.end_note();
  return b.take();
}

constexpr std::vector<std::uint8_t> EncodeVersionInfoNote(const TVersionInfoView& info) {
  detail::NoteBuilder b;
  b.begin_note(kVersionInfoNote);
  for (std::uint16_t v : info.file_version) b.u16(v);
  for (std::uint16_t v : info.product_version) b.u16(v);
  b.u32(info.file_flags);
  b.u32(info.os);
  b.u32(info.file_type);
  b.u16(info.language);
  b.u16(info.code_page);
  b.u32(static_cast<std::uint32_t>(info.strings.size()));
  for (const auto& [key, value] : info.strings) {
    b.str(key);
    b.str(value);
  }
  b.end_note();
  return b.take();
}

// Fixed-size copy of an encoder's result, for placing it in a section:
//   constexpr std::vector<std::uint8_t> info_note() { return EncodePackageInfoNote(kInfo); }
//   TARVEL_PACKAGE_NOTE constexpr auto kNote = NoteArray<info_note>();
template <typename Encoder>
constexpr std::size_t NoteSize(Encoder encode) {
  return encode().size();
}
template <auto Encoder>
constexpr auto NoteArray() {
  std::array<std::uint8_t, NoteSize(Encoder)> out{};
  std::vector<std::uint8_t> bytes = Encoder();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i];
  return out;
}

#define TARVEL_PACKAGE_NOTE [[gnu::section(".note.tarvel.package"), gnu::used, gnu::aligned(4)]]

// Decodes the description of a note (without header); EPackageError when
// it is truncated or malformed.
TPackageInfo DecodePackageInfo(std::span<const std::uint8_t> desc);
TVersionInfo DecodeVersionInfo(std::span<const std::uint8_t> desc);

struct TPackageResources {
  std::optional<TPackageInfo> package_info;
  std::optional<TVersionInfo> version_info;
};

// Reads both notes from a 64-bit ELF file (from its PT_NOTE segments).
// EPackageError names the file when it cannot be read or is no ELF file.
TPackageResources ReadPackageResources(const std::string& path);
// The same for the bytes of such a file.
TPackageResources ParsePackageResources(std::span<const std::uint8_t> file);

}  // namespace platform::rtl
