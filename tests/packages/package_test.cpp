// The two package libraries loaded into this process as the development
// environment loads them.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/db/client_data_set.h"
#include "platform/rtl/class_registry.h"
#include "platform/rtl/elf_file.h"
#include "platform/rtl/form_stream.h"
#include "platform/rtl/module_list.h"
#include "platform/rtl/package_info.h"
#include "platform/rtl/package_loader.h"
#include "platform/rtl/palette.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace rtl = platform::rtl;
namespace db = platform::db;

// One package library under test: the file to load, the name and required packages its resources
// must declare, and a symbol it must export. The required list is compared as a vector, so its
// order counts.
struct PackageCase {
  const char* path;
  std::string_view name;
  std::vector<std::string> required;
  const char* class_symbol;  // the exported type description of the class
};

// The class symbols are mangled names with length prefixes: 9component, 18TClientDataSetZARN,
// 15StaticClassInfo. Both packages use the same class name in different namespaces. The name
// "CdsZarn" also decides in the export test which library must carry the lock types.
const PackageCase kPackages[] = {
    {CDSZARN_SO, "CdsZarn", {"vcl100", "vcldb100", "dsnap100", "dbrtl100", "rtl100"},
     "_ZN9component18TClientDataSetZARN15StaticClassInfoEv"},
    {DPKCDSZARN_SO, "dpkCdsZarn", {"dsnap70", "dbrtl70", "rtl70"},
     "_ZN10dpkCdsZarn18TClientDataSetZARN15StaticClassInfoEv"},
};

// Flattens the palette to one string per page, such as "Samples: TClientDataSetZARN", so that one
// comparison covers page names, classes and their order. A page without classes would still give a
// line, so an empty result means there are no pages.
std::vector<std::string> palette_lines() {
  std::vector<std::string> lines;
  for (const rtl::TPalettePage& page : rtl::Palette()) {
    std::string line = page.name + ":";
    for (const rtl::TClassInfo* c : page.classes) line += " " + std::string(c->class_name);
    lines.push_back(line);
  }
  return lines;
}

bool mapped(const char* path) {
  // RTLD_NOLOAD yields a handle only when the library is already in the process, so asking does
  // not load it.
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this dlclose the question
  // itself would keep the library mapped.
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(Packages, LoadRegistersOnSamplesAndUnloadLeavesNothingBehind) {
  // The first package is released before the second is loaded. A record left by the first would
  // make the module count 2 in the second round.
  for (const PackageCase& p : kPackages) {
    SCOPED_TRACE(p.name);
    auto package = rtl::TPackage::Load(p.path);
    auto modules = rtl::LoadedModules();
    // An ASSERT, because the next lines index the first element.
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].base, package->ModuleBase());
    EXPECT_EQ(std::filesystem::path(modules[0].file_name), std::filesystem::path(p.path));
    EXPECT_EQ(palette_lines(), std::vector<std::string>{"Samples: TClientDataSetZARN"});
    const rtl::TClassInfo& info = rtl::FindClass("TClientDataSetZARN");
    EXPECT_EQ(info.unit_name, "ClientDataSetZARN");
    EXPECT_TRUE(rtl::InheritsFrom(info, db::TClientDataSet::StaticClassInfo()));

    const TPackageUnitTable& units = package->UnitTable();
    // The table is checked for its length before its entries are read. SysInit stands before the
    // component's unit here, whereas the package information lists it last.
    ASSERT_EQ(units.unit_count, 2u);
    EXPECT_STREQ(units.units[0].name, "SysInit");
    EXPECT_STREQ(units.units[1].name, "ClientDataSetZARN");

    package.reset();
    // The package object owns the load, so resetting it must undo the module record, the class
    // registration, the palette page and the mapping.
    EXPECT_TRUE(rtl::LoadedModules().empty());
    EXPECT_EQ(rtl::GetClass("TClientDataSetZARN"), nullptr);
    EXPECT_TRUE(palette_lines().empty());
    // A reference to the library still held anywhere in the process would show here, even with the
    // registries already empty.
    EXPECT_FALSE(mapped(p.path));
  }
}

TEST(Packages, LibrariesThatAreNoPackagesAreRefusedAndLeftUnloaded) {
  struct Case {
    std::string path;
    std::string message;
  };
  // The first case is a real shared library that lacks what makes a package. The second does not
  // exist, and its message carries the path twice: once as the quoted name and once before the
  // system's reason.
  const Case cases[] = {
      {DBRTL_SO, std::string("\"") + DBRTL_SO + "\" is not a valid package"},
      {"/nonexistent/CdsZarn.so",
       "Cannot load package \"/nonexistent/CdsZarn.so\": /nonexistent/CdsZarn.so: No such file or directory"},
  };
  for (const Case& c : cases) {
    try {
      rtl::TPackage::Load(c.path);
      // Reached when Load returns instead of throwing. ADD_FAILURE does not end the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "loaded: " << c.path;
    } catch (const rtl::EPackageError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  EXPECT_TRUE(rtl::LoadedModules().empty());
}

// A package file is read and checked before it is mapped: mapped, the
// pages a truncated file lacks would end the process with SIGBUS at their
// first touch.
TEST(Packages, TruncatedFilesAreRefusedBeforeTheyAreMapped) {
  // The test writes by bare file name and loads through dir.path(), so it depends on the scratch
  // folder being the current one.
  tarvel_test::ScratchDir dir;
  // Beside the runtime libraries, as in the build folder, so that nothing
  // but the file itself stands in the way.
  const std::filesystem::path build = std::filesystem::path(CDSZARN_SO).parent_path();
  // The link targets are the build folder's paths. A relative target would be resolved from the
  // folder that holds the link.
  for (const char* lib : {"librtl.so", "libdbrtl.so"}) std::filesystem::create_symlink(build / lib, lib);
  const std::string whole = tarvel_test::ReadBytes(CDSZARN_SO);
  const rtl::ElfHeaders headers =
      rtl::read_elf_headers(std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
  // End of the last file byte that a loadable segment needs. It uses p_filesz and not p_memsz,
  // since zero-filled memory takes no bytes from the file. For example, segments at offset 0 with
  // 4096 bytes and at 8192 with 512 bytes give 8704.
  std::size_t loaded_end = 0;
  for (const Elf64_Phdr& seg : headers.segments)
    if (seg.p_type == PT_LOAD) loaded_end = std::max<std::size_t>(loaded_end, seg.p_offset + seg.p_filesz);

  const std::string path = (dir.path() / "CdsZarn.so").string();
  const std::string refused = "Cannot load package \"" + path + "\": " + path + ": ";
  // The sizes run from no header at all, through a file that ends within its first loadable
  // segment, to one that lacks just the last byte a segment needs. That last size is the boundary:
  // a check that is off by one would let it through.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "Not an ELF file"},
      {1000, "Loadable segment 0 lies beyond the end of the file (1000 bytes): the file is truncated"},
      {whole.size() / 2, "the file is truncated"},
      {loaded_end - 1, "the file is truncated"},
  };
  for (const auto& [size, why] : cases) {
    tarvel_test::WriteBytes("CdsZarn.so", whole.substr(0, size));
    try {
      rtl::TPackage::Load(path);
      ADD_FAILURE() << "loaded the first " << size << " bytes";
    } catch (const rtl::EPackageError& e) {
      // rfind with start position 0 can match only at the beginning, so a result of 0 means that
      // the message starts with the expected text.
      EXPECT_EQ(e.Message().rfind(refused, 0), 0u) << e.Message();
      // The reason is searched for anywhere in the message, because the later cases give just its
      // closing words and leave out the segment number and size.
      EXPECT_NE(e.Message().find(why), std::string::npos) << size << ": " << e.Message();
    }
    // Also catches a loader that maps the file first and then refuses it without letting go.
    EXPECT_FALSE(mapped(path.c_str())) << size;
  }
  // The same folder with the whole file: it loads, also named without a
  // slash, which means the current folder and not the library path.
  tarvel_test::WriteBytes("CdsZarn.so", whole);
  // FileName keeps the name as it was passed, while the file is looked up in the current folder.
  auto package = rtl::TPackage::Load("CdsZarn.so");
  EXPECT_EQ(package->FileName(), "CdsZarn.so");
  EXPECT_EQ(palette_lines(), std::vector<std::string>{"Samples: TClientDataSetZARN"});
  package.reset();
  std::filesystem::create_directory("folder.so");
  try {
    rtl::TPackage::Load("folder.so");
    ADD_FAILURE() << "loaded a folder";
  } catch (const rtl::EPackageError& e) {
    // The quoted part is the name as passed, and the part after it is the path tried, with "./"
    // put in front.
    EXPECT_EQ(e.Message(), "Cannot load package \"folder.so\": ./folder.so: Not a regular file");
  }
  EXPECT_TRUE(rtl::LoadedModules().empty());
}

TEST(Packages, LoadedForRunTimeTheyRegisterNothing) {
  for (const PackageCase& p : kPackages) {
    // With ForRunTime the library is loaded and recorded as a module, but neither the palette nor
    // the class registry may change. The package goes at the end of the round, so the count is 1
    // again for the next.
    auto package = rtl::TPackage::Load(p.path, rtl::TPackageUse::ForRunTime);
    EXPECT_EQ(rtl::LoadedModules().size(), 1u) << p.name;
    EXPECT_TRUE(palette_lines().empty()) << p.name;
    EXPECT_EQ(rtl::GetClass("TClientDataSetZARN"), nullptr) << p.name;
  }
  EXPECT_TRUE(rtl::LoadedModules().empty());
}

TEST(Packages, AHundredLoadsAndUnloadsLeaveNoModuleRecord) {
  for (int i = 0; i < 100; ++i) {
    // Even rounds load the first package and odd rounds the second, fifty times each. Both
    // register the same class name, so a registration that outlived its package would meet the
    // other one in the next round.
    const PackageCase& p = kPackages[i % 2];
    auto package = rtl::TPackage::Load(p.path);
    ASSERT_EQ(rtl::LoadedModules().size(), 1u) << i;
    std::unique_ptr<rtl::TComponent> c = rtl::CreateComponent(rtl::FindClass("TClientDataSetZARN"));
    // The component's class comes from the library, so the object must be destroyed while the
    // library is still mapped.
    c.reset();
    package.reset();
    // An ASSERT stops at the first round that leaves something behind, and the streamed number
    // tells which one.
    ASSERT_TRUE(rtl::LoadedModules().empty()) << i;
    ASSERT_FALSE(mapped(p.path)) << i;
  }
}

TEST(Packages, InformationAndVersionAreThoseDeclared) {
  for (const PackageCase& p : kPackages) {
    SCOPED_TRACE(p.name);
    // The resources are read by path, with no TPackage created in this test.
    rtl::TPackageResources res = rtl::ReadPackageResources(p.path);
    ASSERT_TRUE(res.package_info);
    const rtl::TPackageInfo& info = *res.package_info;
    EXPECT_EQ(info.name, p.name);
    EXPECT_EQ(info.kind, rtl::TModuleKind::mkPackage);
    EXPECT_EQ(info.flags, rtl::pfNeverBuild);  // neither design-only nor run-only
    EXPECT_EQ(info.required, p.required);
    // The order is part of the check: the package's own unit under the package name with its two
    // flags, then the component's unit, then SysInit.
    EXPECT_EQ(info.contains, (std::vector<rtl::TContainedUnit>{
                                 {std::string(p.name), rtl::ufMainUnit | rtl::ufPackageUnit},
                                 {"ClientDataSetZARN", 0},
                                 {"SysInit", 0}}));

    ASSERT_TRUE(res.version_info);
    const rtl::TVersionInfo& v = *res.version_info;
    EXPECT_EQ(rtl::FormatVersion(v.file_version), "1.0.0.0");
    EXPECT_EQ(rtl::FormatVersion(v.product_version), "1.0.0.0");
    EXPECT_EQ(v.file_flags, 0u);
    EXPECT_EQ(v.os, rtl::kVersionOsWin32);
    EXPECT_EQ(v.file_type, rtl::kVersionFileTypeApplication);
    EXPECT_EQ(rtl::VersionTableKey(v), "041604E4");
    // The strings are held as a vector of pairs, so their order is compared too, with Comments
    // after ProductVersion.
    EXPECT_EQ(v.strings, (std::vector<std::pair<std::string, std::string>>{
                             {"CompanyName", ""}, {"FileDescription", ""}, {"FileVersion", "1.0.0.0"},
                             {"InternalName", ""}, {"LegalCopyright", ""}, {"LegalTrademarks", ""},
                             {"OriginalFilename", ""}, {"ProductName", ""}, {"ProductVersion", "1.0.0.0"},
                             {"Comments", ""}}));
  }
}

// Collects the libraries that the file itself names as needed, from the text readelf prints. If
// readelf cannot be run the set stays empty, and the caller's check for the two runtime libraries
// then fails.
std::set<std::string> needed_libraries(const char* path) {
  std::set<std::string> needed;
  std::string cmd = std::string("readelf -d '") + path + "'";
  // The pipe is closed with pclose, which also waits for the child process. A unique_ptr does not
  // call its deleter on null, so a failed popen needs no extra care.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  char line[512];
  while (pipe && fgets(line, sizeof line, pipe.get())) {
    std::string_view l(line);
    auto open = l.find("(NEEDED)");
    if (open == std::string_view::npos) continue;
    auto lb = l.find('[', open), rb = l.find(']', open);
    // Takes the text between the brackets: "(NEEDED) Shared library: [librtl.so]" gives librtl.so.
    needed.emplace(l.substr(lb + 1, rb - lb - 1));
  }
  return needed;
}

TEST(Packages, ExportTheirEntryPointsAndLinkOnlyOurRuntime) {
  for (const PackageCase& p : kPackages) {
    SCOPED_TRACE(p.name);
    // Opened directly and not through TPackage, so the exports are examined without registering
    // anything through the loader.
    void* h = dlopen(p.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char* name : {"Register", "Initialize", "PackageLoad", "Finalize", "PackageUnload",
                             "GetPackageInfoTable", p.class_symbol})
      EXPECT_NE(dlsym(h, name), nullptr) << name;
    // Equal addresses show that the two names are one function, as are the two names for unloading
    // below.
    EXPECT_EQ(dlsym(h, "PackageLoad"), dlsym(h, "Initialize"));
    EXPECT_EQ(dlsym(h, "PackageUnload"), dlsym(h, "Finalize"));
    // Only the full component carries the lock types.
    EXPECT_EQ(dlsym(h, "_ZN9component18TBloqueiosTypeInfoEv") != nullptr, p.name == "CdsZarn");
    dlclose(h);

    std::set<std::string> needed = needed_libraries(p.path);
    EXPECT_TRUE(needed.count("librtl.so") && needed.count("libdbrtl.so"));
    for (const std::string& lib : needed) {
      static const std::set<std::string> kSystem = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                                    "libc.so.6"};
      bool ours = lib == "librtl.so" || lib == "libdbrtl.so";
      // Sanitizer builds add their own runtime. Only the start of the name is compared, so that a
      // version suffix such as libasan.so.8 does not matter.
      bool sanitizer = lib.rfind("libasan", 0) == 0 || lib.rfind("libubsan", 0) == 0 || lib.rfind("libtsan", 0) == 0;
      EXPECT_TRUE(ours || sanitizer || kSystem.count(lib)) << lib;
    }
  }
}

// A provider that applies every change and counts the calls.
class CountingProvider : public db::TProvider {
 public:
  // Rises once per ApplyUpdates call, however many changes the call carries.
  int calls = 0;
  db::TDataPacket GetRecords() override { return {}; }
  db::TApplyResult ApplyUpdates(const db::TFieldDefs&, std::span<const db::TChange> changes, int) override {
    ++calls;
    db::TApplyResult r;
    // One result for each change, at the same position, marked as applied.
    r.results.resize(changes.size(), db::TChangeResult{true, {}, std::nullopt});
    r.committed = true;
    return r;
  }
};

// A new component of the package's class, opened with two fields unless told otherwise.
class PackageComponent : public ::testing::Test {
 protected:
  std::unique_ptr<db::TClientDataSet> Create(const char* path, bool open = true) {
    // Load runs before the old package in package_ is released. A test that creates components
    // from both libraries must therefore reset package_ in between, or both would be loaded at
    // once.
    package_ = rtl::TPackage::Load(path);
    std::unique_ptr<rtl::TComponent> c = rtl::CreateComponent(rtl::FindClass("TClientDataSetZARN"));
    // The cast is made while c still owns the object. After release() the same object belongs to
    // the returned pointer.
    auto* ds = dynamic_cast<db::TClientDataSet*>(c.get());
    EXPECT_NE(ds, nullptr);
    c.release();
    std::unique_ptr<db::TClientDataSet> out(ds);
    // The name appears in the streamed text and in the name of the audit log,
    // LogClientDataSetZARN1.txt.
    out->SetName("ClientDataSetZARN1");
    if (!open) return out;
    out->FieldDefs().Add("CODIGO", db::TFieldType::ftInteger);
    out->FieldDefs().Add("NOME", db::TFieldType::ftString);
    out->CreateDataSet();
    out->SetProvider(provider_);
    return out;
  }
  // Goes through the full Append and Post, so whatever the component does on posting happens here
  // as well.
  static void Add(db::TDataSet& ds, int code, const char* name) {
    ds.Append();
    ds.FieldByName("CODIGO").SetAsInteger(code);
    ds.FieldByName("NOME").SetAsString(name);
    ds.Post();
  }
  // Components must go before their package.
  void TearDown() override { package_.reset(); }

  // The current folder during the test. An audit log would be written here, so the tests look here
  // for its presence or absence.
  tarvel_test::ScratchDir scratch_;
  // Shared with the data set, so that a test can read the call count while the component uses the
  // provider.
  std::shared_ptr<CountingProvider> provider_ = std::make_shared<CountingProvider>();
  std::unique_ptr<rtl::TPackage> package_;
};

TEST_F(PackageComponent, NewComponentsStreamTheirPublishedProperties) {
  struct Case {
    const char* path;
    std::string_view stream;
  };
  const Case cases[] = {
      {CDSZARN_SO,
       "object ClientDataSetZARN1: TClientDataSetZARN\r\n"
       "  Auditar = False\r\n"
       "  Bloquear = []\r\n"
       "  AutoApplyUpdates = False\r\n"
       "end\r\n"},
      {DPKCDSZARN_SO, "object ClientDataSetZARN1: TClientDataSetZARN\r\nend\r\n"},
  };
  for (const Case& c : cases) {
    {
      // The data set lives in an inner block so that it is gone before package_ is reset below.
      auto ds = Create(c.path, /*open=*/false);
      EXPECT_EQ(rtl::WriteComponentText(*ds), c.stream) << c.path;
      // Inherited properties come first.
      ds->SetTag(7);
      std::string text = rtl::WriteComponentText(*ds);
      // Skips the first line with its line end and takes the 11 characters of the next: two
      // spaces, "Tag = 7" and the line end. For the full component this puts Tag ahead of Auditar.
      EXPECT_EQ(text.substr(text.find("\r\n") + 2, 11), "  Tag = 7\r\n") << c.path;
    }
    package_.reset();
  }
}

TEST_F(PackageComponent, StreamedLocksRefuseInsertsAndEdits) {
  auto ds = Create(CDSZARN_SO);
  // Added before the locks are streamed in, since insertion is refused afterwards and Edit and
  // Delete need a record.
  Add(*ds, 1, "Ana");
  rtl::ReadComponentText(
      "object ClientDataSetZARN1: TClientDataSetZARN\n  Bloquear = [bqInsercao, bqAlteracao]\nend\n", *ds);
  // 5 is 1 + 4: the two named locks occupy bits 0 and 2, and the unnamed bit 1 stays clear.
  EXPECT_EQ(std::get<rtl::TSetValue>(rtl::GetPropValue(*ds, "Bloquear")).bits, 5u);
  EXPECT_EQ(std::get<bool>(rtl::GetPropValue(*ds, "Auditar")), false);

  struct Refusal {
    void (db::TDataSet::*op)();
    std::string_view message;
  };
  // Insert and Append share one message, and Edit has its own. The calls go through members of
  // TDataSet, so the locks must hold for callers that know just the base class.
  const Refusal refusals[] = {{&db::TDataSet::Insert, "N\xE3o \xE9 permitido inser\xE7\xE3o."},
                              {&db::TDataSet::Append, "N\xE3o \xE9 permitido inser\xE7\xE3o."},
                              {&db::TDataSet::Edit, "N\xE3o \xE9 permitido altera\xE7\xE3o."}};
  for (const Refusal& r : refusals) {
    try {
      ((*ds).*r.op)();
      ADD_FAILURE() << "not refused: " << r.message;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), r.message);
      // The class name must be exactly "Exception", not that of a derived class.
      EXPECT_EQ(e.ClassName(), "Exception");
    }
    // A refused call must leave no record open for editing, or the next case would start from the
    // wrong state.
    EXPECT_EQ(ds->State(), db::TDataSetState::dsBrowse);
  }
  ds->Delete();  // deletions are not locked
  EXPECT_EQ(ds->RecordCount(), 0u);
  // Auditing was off, so even the deletion must leave no log file.
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path()));
}

TEST_F(PackageComponent, StreamedAuditAndAutoApplyTakeEffect) {
  auto ds = Create(CDSZARN_SO);
  rtl::ReadComponentText(
      "object ClientDataSetZARN1: TClientDataSetZARN\n  Auditar = True\n  AutoApplyUpdates = True\nend\n", *ds);
  Add(*ds, 1, "Ana");
  // The test does not call ApplyUpdates itself. The single Post inside Add must have caused this
  // one call.
  EXPECT_EQ(provider_->calls, 1);
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "LogClientDataSetZARN1.txt"));
}

TEST_F(PackageComponent, TheOlderPackagesComponentIsAPlainClientDataSet) {
  auto ds = Create(DPKCDSZARN_SO);
  // The properties must be missing from the class description itself, which is also why the reader
  // refuses them below.
  for (const char* prop : {"Auditar", "Bloquear", "AutoApplyUpdates"})
    EXPECT_EQ(rtl::GetPropInfo(ds->ClassInfo(), prop), nullptr) << prop;
  try {
    rtl::ReadComponentText("object ClientDataSetZARN1: TClientDataSetZARN\n  Bloquear = [bqInsercao]\nend\n", *ds);
    ADD_FAILURE() << "Bloquear accepted";
  } catch (const rtl::EReadError& e) {
    EXPECT_EQ(e.Message(), "Line 2: Property Bloquear does not exist in TClientDataSetZARN");
  }

  // Runs through the operations the full component can lock, audit or apply. Two records are
  // added, one is edited, and a third is inserted and deleted again, which leaves 2.
  Add(*ds, 1, "Ana");
  Add(*ds, 2, "Bia");
  ds->First();
  ds->Edit();
  ds->FieldByName("NOME").SetAsString("Ana Maria");
  ds->Post();
  ds->Insert();
  ds->FieldByName("CODIGO").SetAsInteger(3);
  ds->Post();
  ds->Delete();
  EXPECT_EQ(ds->RecordCount(), 2u);
  // A provider is set, yet nothing reaches it, because this class leaves posted changes in the
  // change log.
  EXPECT_EQ(provider_->calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path()));
}

}  // namespace
