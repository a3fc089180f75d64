// The checks a library file passes before it is mapped, on this test
// program's own file (a position-independent executable is a shared object
// to the loader) and on copies of it with one field spoilt.
#include "platform/rtl/elf_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/files.h"
#include "platform/rtl/package_info.h"

namespace platform::rtl {
namespace {

// The program's file is read once and shared as const, so a test that wants to spoil it has to
// work on a copy.
const std::vector<std::uint8_t>& own_file() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::string file;
    // An empty result means the file was read; otherwise it is the reason for the failure.
    EXPECT_EQ(read_regular_file("/proc/self/exe", kMaxLibraryFileBytes, file), "");
    return std::vector<std::uint8_t>(file.begin(), file.end());
  }();
  return bytes;
}

// The reference looks straight into the vector's bytes, so writing through it changes the file
// image. It is valid only until the vector is resized.
Elf64_Ehdr& header(std::vector<std::uint8_t>& f) { return *reinterpret_cast<Elf64_Ehdr*>(f.data()); }
Elf64_Phdr& segment(std::vector<std::uint8_t>& f, std::size_t i) {
  // The table is located through e_phoff in the same bytes, so segments can no longer be reached
  // in a copy whose e_phoff has been spoilt.
  return reinterpret_cast<Elf64_Phdr*>(f.data() + header(f).e_phoff)[i];
}
// Gives the index of a segment of the wanted type after passing over skip earlier ones; with skip
// 1 it finds the second. The && matters: skip is counted down only on segments whose type matches.
// If there is none, the test is marked as failed and 0 is returned, so the caller can still go on.
std::size_t first(std::vector<std::uint8_t>& f, std::uint32_t type, std::size_t skip = 0) {
  for (std::size_t i = 0; i < header(f).e_phnum; ++i)
    if (segment(f, i).p_type == type && skip-- == 0) return i;
  ADD_FAILURE() << "no segment of type " << type;
  return 0;
}

// Turns acceptance into "" and a refusal into its message, so tests can compare reasons.
// Exceptions of another type pass through and fail the test.
std::string refusal(const std::vector<std::uint8_t>& f) {
  try {
    check_loadable_library(f);
    return "";
  } catch (const EPackageError& e) {
    return e.Message();
  }
}

TEST(ElfFile, AWholeLibraryPassesAndEveryTruncationOfItsSegmentsIsRefused) {
  const std::vector<std::uint8_t>& file = own_file();
  ASSERT_EQ(refusal(file), "");
  std::vector<std::uint8_t> f = file;
  std::uint64_t loaded_end = 0;  // where the last loadable segment's bytes end
  for (std::size_t i = 0; i < header(f).e_phnum; ++i)
    if (segment(f, i).p_type == PT_LOAD)
      loaded_end = std::max(loaded_end, segment(f, i).p_offset + segment(f, i).p_filesz);
  // Sizes 0 and 3 are shorter than the four magic bytes, 63 is one short of the 64-byte ELF
  // header, and the last size drops only the final byte of the loadable data.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{63}, std::size_t{100}, std::size_t{1000},
                           file.size() / 2, static_cast<std::size_t>(loaded_end - 1)}) {
    const std::vector<std::uint8_t> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_NE(refusal(part), "") << size << " bytes";
  }
  // What follows the segments (section headers, symbols) the loader never reads.
  const std::vector<std::uint8_t> head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(loaded_end));
  // Cut exactly at loaded_end the file passes, while one byte less was refused above, so the two
  // checks fix the limit to the byte.
  EXPECT_EQ(refusal(head), "");
}

TEST(ElfFile, SpoiltHeadersAndSegmentsAreRefusedWithTheirReason) {
  struct Case {
    std::string_view what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    std::string_view reason;  // part of the message
  };
  // Rows whose offset wraps put it just below 2^64. An e_phoff of 2^64 - 8 plus one 56-byte
  // program header comes to 48 in 64-bit arithmetic, which looks like a place inside the file, so
  // a check on the plain sum would let it through.
  const Case cases[] = {
      {"magic", [](auto& f) { f[1] = 'X'; }, "Not an ELF file"},
      {"32-bit", [](auto& f) { f[EI_CLASS] = ELFCLASS32; }, "Not a 64-bit little-endian ELF file"},
      {"version", [](auto& f) { header(f).e_version = 7; }, "Unknown ELF version"},
      {"an executable", [](auto& f) { header(f).e_type = ET_EXEC; }, "Not a shared library"},
      {"another machine", [](auto& f) { header(f).e_machine = EM_S390; }, "Built for another machine"},
      {"program header size", [](auto& f) { header(f).e_phentsize = 32; }, "Unexpected ELF program header size"},
      {"program headers past the end", [](auto& f) { header(f).e_phoff = f.size() - 8; },
       "ELF program headers lie beyond the end of the file"},
      {"program header offset that wraps", [](auto& f) { header(f).e_phoff = ~std::uint64_t{0} - 7; },
       "ELF program headers lie beyond the end of the file"},
      {"no loadable segment",
       [](auto& f) {
         // The type of each loadable segment is changed, since a single one left over would still
         // satisfy the check.
         for (std::size_t i = 0; i < header(f).e_phnum; ++i)
           if (segment(f, i).p_type == PT_LOAD) segment(f, i).p_type = PT_NULL;
       },
       "No loadable segment"},
      {"segment past the end", [](auto& f) { segment(f, first(f, PT_LOAD, 1)).p_offset = f.size(); },
       " lies beyond the end of the file ("},
      {"segment offset that wraps",
       [](auto& f) { segment(f, first(f, PT_LOAD, 1)).p_offset = ~std::uint64_t{0} - 15; },
       " lies beyond the end of the file ("},
      {"segment larger in the file than in memory",
       [](auto& f) { segment(f, first(f, PT_LOAD)).p_memsz = segment(f, first(f, PT_LOAD)).p_filesz - 1; },
       " holds more bytes in the file than in memory"},
      {"dynamic section outside the segments", [](auto& f) { segment(f, first(f, PT_DYNAMIC)).p_vaddr = 1ull << 40; },
       "The dynamic section lies outside the loadable segments"},
  };
  const std::vector<std::uint8_t>& file = own_file();
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the damage of one from causing the refusal of the next.
    std::vector<std::uint8_t> f = file;
    c.spoil(f);
    const std::string why = refusal(f);
    // The reason may be found anywhere in the message, as some messages name the segment first. An
    // accepted file gives "", which contains no reason and so fails too.
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

}  // namespace
}  // namespace platform::rtl
