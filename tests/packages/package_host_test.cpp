// package-host run as a program, as a developer runs it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// What one run left behind. The status is -1 if the shell itself did not exit normally.
struct HostRun {
  int status;
  std::string out;
  std::string err;
};

// The arguments pass through the shell as they are, so callers put paths in single quotes, and env
// is a list of NAME=value assignments before the command. Both output files lie in the current
// folder and are deleted after reading, so one run cannot see another's output.
HostRun run_host(const std::string& args, const std::string& env = {}) {
  fs::path out = fs::current_path() / "stdout.txt", err = fs::current_path() / "stderr.txt";
  // Standard input is empty, so the program cannot wait for a terminal.
  std::string cmd = env + " '" + PACKAGE_HOST + "' " + args + " >'" + out.string() + "' 2>'" +
                    err.string() + "' </dev/null";
  int rc = std::system(cmd.c_str());
  // A program killed by a signal shows as the shell's 128 plus the signal number, or as -1;
  // neither can pass for the exit status 1 of a refusal.
  HostRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, tarvel_test::ReadBytes(out), tarvel_test::ReadBytes(err)};
  fs::remove(out);
  fs::remove(err);
  return r;
}

class PackageHost : public ::testing::Test {
 protected:
  // The tests create files by bare names and hand those names to the program, so they depend on
  // this folder being the current one while the fixture lives.
  tarvel_test::ScratchDir scratch_;
};

TEST_F(PackageHost, ShowsPaletteInformationAndVersionOfAPackage) {
  HostRun r = run_host(std::string("'") + CDSZARN_SO + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The full text is compared, so the order of the sections counts as well, and the closing lines
  // show that the module list is empty again after unloading.
  EXPECT_EQ(r.out, std::string("Loaded package ") + CDSZARN_SO + " for design\n" +
                       "Modules listed: 1\n"
                       "Palette:\n"
                       "  Samples: TClientDataSetZARN\n"
                       "Package information:\n"
                       "  Name: CdsZarn\n"
                       "  Flags: package module, design and run time, never rebuilt implicitly\n"
                       "  Requires: vcl100, vcldb100, dsnap100, dbrtl100, rtl100\n"
                       "  Contains: CdsZarn (main unit, package unit), ClientDataSetZARN, SysInit\n"
                       "  Units initialized: SysInit, ClientDataSetZARN\n"
                       "Version information:\n"
                       "  File version: 1.0.0.0\n"
                       "  Product version: 1.0.0.0\n"
                       "  File flags: none\n"
                       "  Operating system: Win32\n"
                       "  File type: application\n"
                       "  String table 041604E4 (Portuguese (Brazil), code page 1252):\n"
                       "    CompanyName = \"\"\n"
                       "    FileDescription = \"\"\n"
                       "    FileVersion = \"1.0.0.0\"\n"
                       "    InternalName = \"\"\n"
                       "    LegalCopyright = \"\"\n"
                       "    LegalTrademarks = \"\"\n"
                       "    OriginalFilename = \"\"\n"
                       "    ProductName = \"\"\n"
                       "    ProductVersion = \"1.0.0.0\"\n"
                       "    Comments = \"\"\n"
                       "Unloaded package " + CDSZARN_SO + "\n"
                       "Modules listed: 0\n");
}

TEST_F(PackageHost, WritesANewComponentAndReadsAStreamBack) {
  HostRun w = run_host(std::string("'") + CDSZARN_SO + "' --new TClientDataSetZARN --out new-form.txt");
  ASSERT_EQ(w.status, 0) << w.err;
  // The new component is named after its class without the leading T, with 1 added. The written
  // file uses CR LF line ends.
  EXPECT_EQ(tarvel_test::ReadBytes("new-form.txt"),
            "object ClientDataSetZARN1: TClientDataSetZARN\r\n  Auditar = False\r\n  Bloquear = []\r\n"
            "  AutoApplyUpdates = False\r\nend\r\n");

  tarvel_test::WriteBytes("locked-form.txt",
                          "object Clientes: TClientDataSetZARN\r\n  Bloquear = [bqInsercao, bqAlteracao]\r\nend\r\n");
  HostRun r = run_host(std::string("'") + CDSZARN_SO + "' --read locked-form.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  // Searched for within the output, since the loading report stands around it. The byte value 5 is
  // binary 101: the two locks occupy bits 0 and 2, and bit 1 is not set.
  EXPECT_NE(r.out.find("Component read from locked-form.txt: Clientes: TClientDataSetZARN\n"
                       "  Name = 'Clientes'\n"
                       "  Tag = 0\n"
                       "  Active = False\n"
                       "  Auditar = False\n"
                       "  Bloquear = [bqInsercao, bqAlteracao]  (byte value 5)\n"
                       "  AutoApplyUpdates = False\n"),
            std::string::npos)
      << r.out;

  // The other package registers a class of the same name without the Bloquear property, so the
  // same file fails at its second line, where that property stands.
  HostRun bad = run_host(std::string("'") + DPKCDSZARN_SO + "' --read locked-form.txt");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "package-host: EReadError: Line 2: Property Bloquear does not exist in TClientDataSetZARN\n");
}

TEST_F(PackageHost, RefusesAPackageWhoseRuntimeLibraryIsMissing) {
  // Alone in a folder, the package finds no libdbrtl.so beside it.
  fs::copy_file(CDSZARN_SO, scratch_.path() / "CdsZarn.so");
  // The absolute path is passed so that the expected message can be built from the same string.
  const std::string copy = (scratch_.path() / "CdsZarn.so").string();
  HostRun r = run_host("'" + copy + "'");
  EXPECT_EQ(r.status, 1);
  // The failure comes before the first report line, so standard output stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "package-host: EPackageError: Cannot load package \"" + copy +
                       "\": libdbrtl.so: cannot open shared object file: No such file or directory\n");
}

// No input file ends the program with a signal or keeps it reading: each
// is refused with a message and exit status 1.
TEST_F(PackageHost, RefusesTruncatedPackagesAndStreamsThatAreNoRegularFiles) {
  const fs::path build = fs::path(CDSZARN_SO).parent_path();
  // With the runtime libraries linked into the scratch folder, a refusal can only come from the
  // damaged file and not from a missing library as in the test above.
  for (const char* lib : {"librtl.so", "libdbrtl.so"}) fs::create_symlink(build / lib, lib);
  const std::string whole = tarvel_test::ReadBytes(CDSZARN_SO);
  tarvel_test::WriteBytes("first1000.so", whole.substr(0, 1000));
  tarvel_test::WriteBytes("half.so", whole.substr(0, whole.size() / 2));
  // The padding alone is 16 MiB plus one byte, 16777217 spaces, so the file is over 16 MiB
  // whatever the lines around it add.
  tarvel_test::WriteBytes("big-form.txt", "object ClientDataSetZARN1: TClientDataSetZARN\r\n" +
                                              std::string((16 << 20) + 1, ' ') + "\r\nend\r\n");
  // 4294967296 is 2^32, which cut to 32 bits would silently become 0; it has to be refused
  // instead.
  tarvel_test::WriteBytes("tag-form.txt", "object Z: TClientDataSetZARN\r\n  Tag = 4294967296\r\nend\r\n");
  const std::string package = std::string("'") + CDSZARN_SO + "'";
  struct Case {
    std::string args;
    std::string err;
  };
  // An expected text that ends with a newline is the whole message. The one for half.so stops
  // after "Loadable segment " because the segment number and sizes depend on how the package was
  // built.
  const Case cases[] = {
      {"./first1000.so",
       "package-host: EPackageError: Cannot load package \"./first1000.so\": ./first1000.so: Loadable segment 0 lies "
       "beyond the end of the file (1000 bytes): the file is truncated\n"},
      {"half.so", "package-host: EPackageError: Cannot load package \"half.so\": ./half.so: Loadable segment "},
      {"/dev/zero", "package-host: EPackageError: Cannot load package \"/dev/zero\": /dev/zero: Not a regular file\n"},
      {package + " --read /dev/zero", "package-host: Exception: Cannot read \"/dev/zero\": Not a regular file\n"},
      {package + " --read big-form.txt", "package-host: Exception: Cannot read \"big-form.txt\": File too large\n"},
      {package + " --read tag-form.txt",
       "package-host: EReadError: Line 2: Invalid value for property Tag (Integer): \"4294967296\"\n"},
  };
  for (const Case& c : cases) {
    HostRun r = run_host(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    if (c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err) << c.args;
    } else {
      // rfind with position 0 can only match at the start, so this tests for a prefix without
      // searching the rest.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args << ": " << r.err;
    }
  }
}

// A copy of the package whose GNU_RELRO segment claims more memory than the
// process has: the header checks pass it, and the dynamic linker faults when it
// makes that range read-only (or, where the address space is laid out
// otherwise, fails to, which is refused as well).
std::string with_huge_relro(std::string elf) {
  // The three fields are read at their places in the 64-bit ELF header: the program header table's
  // offset, entry size and entry count. memcpy avoids unaligned reads, and the byte order is taken
  // to be that of this machine.
  uint64_t phoff = 0;
  uint16_t phentsize = 0, phnum = 0;
  std::memcpy(&phoff, elf.data() + 0x20, 8);
  std::memcpy(&phentsize, elf.data() + 0x36, 2);
  std::memcpy(&phnum, elf.data() + 0x38, 2);
  for (uint16_t i = 0; i < phnum; ++i) {
    // Entry i begins at phoff + i * phentsize: with a table at 64 and entries of 56 bytes, entry 2
    // is at 176.
    char* ph = elf.data() + phoff + uint64_t{i} * phentsize;
    uint32_t type = 0;
    std::memcpy(&type, ph, 4);
    if (type != 0x6474e552) continue;  // PT_GNU_RELRO
    // A size above 2^62 lies far beyond the address space of a 64-bit Linux process, so no real
    // mapping can cover it.
    const uint64_t huge = (uint64_t{1} << 62) + 3;
    // Only the size in memory changes. The size in the file, 8 bytes before it, stays as it was,
    // so the segment does not look truncated.
    std::memcpy(ph + 40, &huge, 8);  // p_memsz
    return elf;
  }
  // An empty string means the file has no such segment; the caller checks for it, since otherwise
  // it would test a package that is not damaged.
  return {};
}

TEST_F(PackageHost, ADamagedPackageThatFaultsWhileLoadingIsRefused) {
  const fs::path build = fs::path(CDSZARN_SO).parent_path();
  for (const char* lib : {"librtl.so", "libdbrtl.so"}) fs::create_symlink(build / lib, lib);
  const std::string damaged = with_huge_relro(tarvel_test::ReadBytes(CDSZARN_SO));
  ASSERT_FALSE(damaged.empty()) << "no GNU_RELRO segment";
  tarvel_test::WriteBytes("relro.so", damaged);
  // A sanitizer build would report the fault itself and exit: it is told to
  // leave the signal to the program, as a release build has it.
  HostRun r = run_host("relro.so", "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0");
  // Status 1 shows that the program survived the fault and reported it; death by the signal would
  // give another status.
  EXPECT_EQ(r.status, 1) << r.err;
  // Only the start is fixed, because the reason differs between a fault and a refused change of
  // protection.
  EXPECT_EQ(r.err.rfind("package-host: EPackageError: Cannot load package \"relro.so\": ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// The dynamic linker looks up a name without a slash in its library path, so the program has to
// point it at the current folder itself. The report still shows the name as it was typed.
TEST_F(PackageHost, APackageNamedWithoutASlashIsTheFileInTheCurrentFolder) {
  const fs::path build = fs::path(CDSZARN_SO).parent_path();
  for (const char* lib : {"librtl.so", "libdbrtl.so"}) fs::create_symlink(build / lib, lib);
  fs::copy_file(CDSZARN_SO, "CdsZarn.so");
  HostRun r = run_host("CdsZarn.so");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Loaded package CdsZarn.so for design\nModules listed: 1\nPalette:\n  Samples: TClientDataSetZARN\n",
                        0),
            0u)
      << r.out;
}

TEST_F(PackageHost, ExplainsItselfAndRejectsBadUsage) {
  HostRun help = run_host("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: package-host [options] PACKAGE\n", 0), 0u) << help.out;
  // The cases are no package, a cycle count of zero, an unknown option, two packages and an option
  // without its value. Bad usage gives status 2, apart from the 1 of a refused package. No x.so
  // exists here, so the arguments must be judged before loading.
  for (const char* args : {"", "--cycles 0 x.so", "--bogus x.so", "a.so b.so", "x.so --new"}) {
    HostRun r = run_host(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("Usage: package-host"), std::string::npos) << args;
  }
  HostRun cycles = run_host(std::string("'") + DPKCDSZARN_SO + "' --cycles 20");
  EXPECT_EQ(cycles.status, 0) << cycles.err;
  // The module count after the last cycle shows that repeated loading leaves no record behind.
  EXPECT_NE(cycles.out.find("Loaded and unloaded 20 times\nModules listed: 0\n"), std::string::npos) << cycles.out;
}

}  // namespace
