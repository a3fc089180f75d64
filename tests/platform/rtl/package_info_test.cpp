/*
 * Tests the notes that describe a package inside its ELF file, and the start and stop of its
 * units. The encoders build two notes at compile time, the program carries them itself, and
 * ReadPackageResources must find them again in its own file. Damaged headers, segments and
 * descriptions are then fed to the parsers, which have to answer with EPackageError. The last
 * tests run tables of units through InitializePackageUnits and FinalizePackageUnits, which share a
 * count of the units started.
 */
#include "platform/rtl/package_info.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <stdexcept>

#include "platform/rtl/package_loader.h"

namespace platform::rtl {
namespace {

constexpr std::string_view kRequired[] = {"dsnap70", "rtl70"};
constexpr TContainedUnitView kContains[] = {{"Main", ufMainUnit | ufPackageUnit}, {"Other", 0}};
constexpr TPackageInfoView kInfo{pfNeverBuild | pfRunOnly, TModuleKind::mkPackage, kRequired, kContains,
                                 "Probe"};
constexpr std::pair<std::string_view, std::string_view> kStrings[] = {{"FileVersion", "2.3.4.5"},
                                                                      {"Comments", ""}};
constexpr TVersionInfoView kVersion{{2, 3, 4, 5}, {1, 0, 0, 0}, 0, kVersionOsWin32, kVersionFileTypeApplication,
                                    0x0416, 1252, kStrings};

// This test program carries the notes itself, as a package library does.
constexpr std::vector<std::uint8_t> info_note() { return EncodePackageInfoNote(kInfo); }
// The functions themselves are passed to NoteArray, not their results: a vector that allocates at
// compile time must also be freed there, so it cannot be kept as a constant.
constexpr std::vector<std::uint8_t> version_note() { return EncodeVersionInfoNote(kVersion); }
TARVEL_PACKAGE_NOTE constexpr auto kInfoNote = NoteArray<info_note>();
TARVEL_PACKAGE_NOTE constexpr auto kVersionNote = NoteArray<version_note>();

// The assertions on the two optional parts leave this helper early, so the lines after them never
// read an absent value. The empty "Comments" string must come back as an entry and not be dropped.
void expect_probe(const TPackageResources& res) {
  ASSERT_TRUE(res.package_info);
  EXPECT_EQ(res.package_info->flags, pfNeverBuild | pfRunOnly);
  EXPECT_EQ(res.package_info->kind, TModuleKind::mkPackage);
  EXPECT_EQ(res.package_info->required, (std::vector<std::string>{"dsnap70", "rtl70"}));
  EXPECT_EQ(res.package_info->contains,
            (std::vector<TContainedUnit>{{"Main", ufMainUnit | ufPackageUnit}, {"Other", 0}}));
  EXPECT_EQ(res.package_info->name, "Probe");
  ASSERT_TRUE(res.version_info);
  EXPECT_EQ(FormatVersion(res.version_info->file_version), "2.3.4.5");
  EXPECT_EQ(FormatVersion(res.version_info->product_version), "1.0.0.0");
  // The key is the language and the code page as four hexadecimal digits each: 0x0416 gives 0416,
  // and 1252 is 0x04E4.
  EXPECT_EQ(VersionTableKey(*res.version_info), "041604E4");
  EXPECT_EQ(res.version_info->os, kVersionOsWin32);
  EXPECT_EQ(res.version_info->strings,
            (std::vector<std::pair<std::string, std::string>>{{"FileVersion", "2.3.4.5"}, {"Comments", ""}}));
}

TEST(PackageNotes, NoteBytesFollowTheElfNoteLayout) {
  std::vector<std::uint8_t> note = EncodePackageInfoNote(kInfo);
  ASSERT_EQ(note.size() % 4, 0u);
  // namesz 7 ("Tarvel" and NUL), descsz, type 1, then the padded owner.
  const std::uint8_t head[] = {7, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), note.begin()));
  EXPECT_EQ(note[8], kPackageInfoNote);
  EXPECT_EQ(std::string(note.begin() + 12, note.begin() + 19), std::string("Tarvel\0", 7));
  // The low two bytes are enough, as this description is far shorter than 65536 bytes.
  std::uint32_t descsz = note[4] | (note[5] << 8);
  // In the order of kInfo: 4 bytes of flags, 1 of kind, a 4-byte count, the two required names,
  // another count, the two units and the package name. Each text takes one byte more than its
  // length and each unit one more for its flags, so "dsnap70" is 8 and "Main" is 6. The sum is 46.
  EXPECT_EQ(descsz, 4u + 1 + 4 + 8 + 6 + 4 + 6 + 7 + 6);
}

TEST(PackageNotes, TheHostReadsThemFromTheFile) {
  expect_probe(ReadPackageResources("/proc/self/exe"));
  // Only a regular file is read, and never without bound.
  const std::pair<std::string, std::string> refused[] = {
      {"/nonexistent/lib.so", "Cannot read package file \"/nonexistent/lib.so\": No such file or directory"},
      {"/dev/zero", "Cannot read package file \"/dev/zero\": Not a regular file"},
      {"/proc/self", "Cannot read package file \"/proc/self\": Not a regular file"},
  };
  for (const auto& [path, message] : refused) {
    try {
      ReadPackageResources(path);
      ADD_FAILURE() << "read " << path;
    } catch (const EPackageError& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
}

TEST(PackageNotes, MalformedFilesAndNotesAreRefused) {
  EXPECT_THROW(ParsePackageResources(std::vector<std::uint8_t>{0x7F, 'E', 'L'}), EPackageError);
  // 64 bytes is exactly the size of an ELF header, so length alone gives no ground for refusal and
  // the content has to be checked.
  std::vector<std::uint8_t> text(64, 'x');
  EXPECT_THROW(ParsePackageResources(text), EPackageError);

  // A note segment that claims more than the file holds, in a file of a
  // header and one program header.
  std::vector<std::uint8_t> file(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr));
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 1;
  Elf64_Phdr notes{};
  notes.p_type = PT_NOTE;
  notes.p_offset = 64;
  // The size is 2^64 - 33, so adding the offset 64 wraps round to 31, which lies well inside this
  // file of 120 bytes.
  notes.p_filesz = ~std::uint64_t{0} - 32;  // so that offset + size wraps
  std::memcpy(file.data(), &eh, sizeof eh);
  std::memcpy(file.data() + sizeof eh, &notes, sizeof notes);
  // The file is captured by reference, so the same function judges the bytes as they are at each
  // call. "read" stands for acceptance and matches neither expected message.
  auto refusal = [&file] {
    try {
      ParsePackageResources(file);
      return std::string("read");
    } catch (const EPackageError& e) {
      return e.Message();
    }
  };
  EXPECT_EQ(refusal(), "ELF note segment lies outside the file");
  // Two headers of 56 bytes after the first 64 need 176 bytes, but the file has 120. The spoilt
  // note segment is still there, so the new message shows that the header table is checked first.
  eh.e_phnum = 2;  // the second program header is not in the file
  std::memcpy(file.data(), &eh, sizeof eh);
  EXPECT_EQ(refusal(), "ELF program headers lie beyond the end of the file");

  // Every proper prefix of a description is truncated, never read past.
  std::vector<std::uint8_t> note = EncodeVersionInfoNote(kVersion);
  const std::size_t descsz = note[4] | (note[5] << 8);
  // The description starts at byte 20, after three 4-byte fields and the owner padded to 8 bytes.
  std::vector<std::uint8_t> desc(note.begin() + 20, note.begin() + 20 + static_cast<std::ptrdiff_t>(descsz));
  EXPECT_EQ(DecodeVersionInfo(desc).strings.size(), 2u);
  for (std::size_t n = 0; n < desc.size(); ++n)
    EXPECT_THROW(DecodeVersionInfo(std::span(desc.data(), n)), EPackageError) << n;
  // Five zero bytes fill the flags and the kind, then comes a count of 0x7FFFFFFF with nothing
  // behind it. The answer must be EPackageError; an attempt to make room for that many names could
  // end in a different exception.
  std::vector<std::uint8_t> huge_count = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_THROW(DecodePackageInfo(huge_count), EPackageError);
}

// Units record their initialization and finalization in one trace.
std::vector<std::string> g_trace;
void init_a() { g_trace.push_back("+A"); }
void fini_a() { g_trace.push_back("-A"); }
void init_b() { g_trace.push_back("+B"); }
void fini_b() { g_trace.push_back("-B"); }
void init_fails() { throw std::runtime_error("broken unit"); }

TEST(PackageUnits, InitializeInTableOrderAndFinalizeInReverse) {
  const TPackageUnitEntry units[] = {{"A", init_a, fini_a}, {"SysInit", nullptr, nullptr}, {"B", init_b, fini_b}};
  const TPackageUnitTable table{3, units};
  g_trace.clear();
  // The caller holds the count and both functions update it, which is what makes a second call do
  // nothing. SysInit has no functions to run but is still counted, so the count reaches 3 while
  // the trace shows only A and B.
  std::uint32_t initialized = 0;
  InitializePackageUnits(table, initialized);
  InitializePackageUnits(table, initialized);  // already done: nothing runs
  EXPECT_EQ(initialized, 3u);
  FinalizePackageUnits(table, initialized);
  FinalizePackageUnits(table, initialized);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"+A", "+B", "-B", "-A"}));
}

TEST(PackageUnits, AFailingInitializationFinalizesTheUnitsBeforeIt) {
  // The failing unit has a finalization that would record "-B". Its absence from the trace shows
  // that a unit whose start failed is not finalized itself, only those before it, and the last
  // unit is never started.
  const TPackageUnitEntry units[] = {{"A", init_a, fini_a}, {"Bad", init_fails, fini_b}, {"B", init_b, fini_b}};
  const TPackageUnitTable table{3, units};
  g_trace.clear();
  std::uint32_t initialized = 0;
  EXPECT_THROW(InitializePackageUnits(table, initialized), std::runtime_error);
  // The count is back at zero, so a later FinalizePackageUnits would not finalize A a second time.
  EXPECT_EQ(initialized, 0u);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"+A", "-A"}));
}

}  // namespace
}  // namespace platform::rtl
