#pragma once
// What the tests of the audited dataset share: a scratch current directory,
// a fixed clock, a file system that counts and can fail, and a dataset with
// two stored fields that records its events.
#include <memory>
#include <string>
#include <vector>

#include "component/ClientDataSetZARN.h"
#include "tests/support/scratch_dir.h"

namespace tarvel_test {

namespace rtl = platform::rtl;
namespace db = platform::db;

// 07/03/2024 09:05:03
inline rtl::TDateTime FixedTime() { return rtl::EncodeDateTime({2024, 3, 7, 9, 5, 3, 0}); }
inline constexpr std::string_view kSep = "________________________________________________________\r\n";
inline constexpr std::string_view kStamp = "* 07/03/2024 09:05:03\r\n";

class CountingFileSystem final : public rtl::TFileSystem {
 public:
  int calls = 0;
  bool fail_read = false, fail_replace = false;

  bool FileExists(const std::string& path) override { return ++calls, rtl::DiskFileSystem().FileExists(path); }
  std::string ReadFile(const std::string& path) override {
    ++calls;
    if (fail_read) throw rtl::EFOpenError("Cannot open file \"" + path + "\". Input/output error");
    return rtl::DiskFileSystem().ReadFile(path);
  }
  void ReplaceFile(const std::string& path, const std::string& contents) override {
    ++calls;
    if (fail_replace) throw rtl::EFCreateError("Cannot create file \"" + path + "\". No space left on device");
    rtl::DiskFileSystem().ReplaceFile(path, contents);
  }
  std::unique_ptr<rtl::TFileLock> LockDirectoryOf(const std::string& path) override {
    ++calls;
    return rtl::DiskFileSystem().LockDirectoryOf(path);
  }
};

// A TClientDataSetZARN that also counts ApplyUpdates and records the user
// events in `trace` (ApplyUpdates shows as "apply").
class Zarn : public component::TClientDataSetZARN {
 public:
  std::vector<std::string> trace;
  int applies = 0;

  explicit Zarn(std::string name = "Clientes", bool open = true) {
    SetName(name);
    SetClock(&FixedTime);
    auto on = [this](const char* n) { return [this, n](db::TDataSet&) { trace.push_back(n); }; };
    BeforeInsert = on("BeforeInsert");
    BeforeEdit = on("BeforeEdit");
    BeforeDelete = on("BeforeDelete");
    BeforePost = on("BeforePost");
    AfterPost = on("AfterPost");
    AfterDelete = on("AfterDelete");
    if (open) {
      FieldDefs().Add("CODIGO", db::TFieldType::ftInteger);
      FieldDefs().Add("NOME", db::TFieldType::ftString);
      CreateDataSet();
    }
  }
  int ApplyUpdates(int max_errors) override {
    trace.push_back("apply(" + std::to_string(max_errors) + ")");
    ++applies;
    return Provider() ? component::TClientDataSetZARN::ApplyUpdates(max_errors) : 0;
  }
  void Add(int code, std::string name) {
    Append();
    FieldByName("CODIGO").SetAsInteger(code);
    FieldByName("NOME").SetAsString(name);
    Post();
  }
};

}  // namespace tarvel_test
