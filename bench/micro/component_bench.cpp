// The cost of one audit entry as the log grows: every entry reloads the
// whole file, appends its lines and replaces the file (written to a
// temporary file, flushed to disk, renamed). "Disk" is the real thing;
// "Memory" swaps the file system for one in memory, leaving the work of
// the component itself (split, append, join, convert).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "component/ClientDataSetZARN.h"

namespace {

namespace rtl = platform::rtl;
namespace db = platform::db;

class MemoryFileSystem final : public rtl::TFileSystem {
 public:
  std::map<std::string, std::string> files;
  bool FileExists(const std::string& path) override { return files.count(path) != 0; }
  std::string ReadFile(const std::string& path) override { return files.at(path); }
  void ReplaceFile(const std::string& path, const std::string& contents) override { files[path] = contents; }
  std::unique_ptr<rtl::TFileLock> LockDirectoryOf(const std::string&) override {
    return std::make_unique<rtl::TFileLock>();
  }
};

std::string log_of(std::int64_t lines) {
  std::string text;
  for (std::int64_t i = 0; i < lines; ++i) text += "  + NOME = linha de um registro antigo " + std::to_string(i) + "\r\n";
  return text;
}

// A dataset in insert state, so that each SetLog writes an insertion entry.
struct Inserting {
  component::TClientDataSetZARN d;
  Inserting() {
    d.SetName("Bench");
    d.FieldDefs().Add("CODIGO", db::TFieldType::ftInteger);
    d.FieldDefs().Add("NOME", db::TFieldType::ftString);
    d.CreateDataSet();
    d.SetAuditar(true);
    d.Append();
    d.FieldByName("CODIGO").SetAsInteger(7);
    d.FieldByName("NOME").SetAsString("Jo\xC3\xA3o da Silva");
  }
};

void BM_AuditEntryDisk(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("tarvel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const std::string base = log_of(state.range(0));
  Inserting in;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("LogBench.txt", std::ios::binary | std::ios::trunc) << base;
    state.ResumeTiming();
    in.d.SetLog(false);
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditEntryDisk)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_AuditEntryMemory(benchmark::State& state) {
  MemoryFileSystem memory;
  const std::string base = log_of(state.range(0));
  Inserting in;
  in.d.SetFileSystem(memory);
  for (auto _ : state) {
    memory.files["LogBench.txt"] = base;
    in.d.SetLog(false);
    benchmark::DoNotOptimize(memory.files["LogBench.txt"].size());
  }
}
BENCHMARK(BM_AuditEntryMemory)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
