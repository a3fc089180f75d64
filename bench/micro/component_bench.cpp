// The cost of one audit entry as the log grows. "Disk" is the real thing:
// an entry is appended in place through a journal, each step flushed to
// disk, once the component mirrors the file; a component's first entry
// reads the log once. "Memory" swaps the file system for one in memory that
// offers only whole reads and replacements, so every entry reloads and
// rewrites the whole log: the work of that path itself (split, append,
// join, convert).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "component/ClientDataSetZARN.h"
#include "tests/component/crashing_file_system.h"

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

// A log of about `bytes` bytes of old entries' lines in a scratch directory
// that becomes the current one, removed with the directory at the end.
class ScratchLog {
 public:
  explicit ScratchLog(std::int64_t bytes) {
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    std::ofstream out("LogBench.txt", std::ios::binary | std::ios::trunc);
    std::string block;
    for (std::int64_t i = 0; block.size() < 1 << 20; ++i)
      block += "  + NOME = linha de um registro antigo " + std::to_string(i) + "\r\n";
    for (std::int64_t written = 0; written < bytes; written += static_cast<std::int64_t>(block.size()))
      out.write(block.data(), static_cast<std::streamsize>(
                                  std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), bytes - written)));
  }
  ~ScratchLog() {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path previous_ = std::filesystem::current_path();
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("tarvel-bench-" + std::to_string(::getpid()));
};

// One entry after another into a log of range(0) bytes on the disk, by one
// component that has written an entry before (the cost of every entry but
// a component's first). The flushes to disk are in the figure.
void BM_AuditEntryDisk(benchmark::State& state) {
  ScratchLog log(state.range(0));
  Inserting in;
  in.d.SetLog(false);  // the component's first entry, not timed
  for (auto _ : state) in.d.SetLog(false);
  state.SetLabel(std::to_string(state.range(0) >> 20) + " MiB log");
}
BENCHMARK(BM_AuditEntryDisk)
    ->Arg(0)
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->Arg(1 << 30)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A new component's first entry into a log of range(0) bytes: it reads the
// log once, whatever it then writes.
void BM_AuditFirstEntryDisk(benchmark::State& state) {
  ScratchLog log(state.range(0));
  for (auto _ : state) {
    Inserting in;
    in.d.SetLog(false);
  }
  state.SetLabel(std::to_string(state.range(0) >> 20) + " MiB log");
}
BENCHMARK(BM_AuditFirstEntryDisk)
    ->Arg(0)
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->Arg(1 << 30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same entries as BM_AuditEntryDisk through the tests' file system in
// memory, which offers the steps of an append in place and flushes nothing:
// the component's own work per entry, without the disk.
void BM_AuditEntryInPlaceMemory(benchmark::State& state) {
  tarvel_test::CrashingFileSystem memory;
  std::string& log = memory.files["LogBench.txt"];
  for (std::int64_t i = 0; static_cast<std::int64_t>(log.size()) < state.range(0); ++i)
    log += "  + NOME = linha de um registro antigo " + std::to_string(i) + "\r\n";
  Inserting in;
  in.d.SetFileSystem(memory);
  in.d.SetLog(false);  // the component's first entry, not timed
  for (auto _ : state) in.d.SetLog(false);
  state.SetLabel(std::to_string(state.range(0) >> 20) + " MiB log");
}
BENCHMARK(BM_AuditEntryInPlaceMemory)
    ->Arg(0)
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->Arg(1 << 30)
    ->Unit(benchmark::kMicrosecond);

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
