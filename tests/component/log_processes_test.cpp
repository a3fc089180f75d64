// Several processes writing one audit log, and a writer killed mid-write.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "platform/rtl/string_list.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_test::ReadBytes;
using tarvel_test::ScratchDir;

// Returns the child's pid, or -1 when no pipe could be made. The child's standard output goes into
// the pipe; with `ready_fd` the caller gets the read end and has to close it. A program that
// cannot be started ends with 127, which the caller sees as a failed exit or an empty pipe.
pid_t start_writer(const fs::path& dir, const std::string& count, const std::string& tag, int* ready_fd = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!ready_fd) {  // nobody reads "ready": no pipe to break
      ::close(out[1]);
      out[1] = ::open("/dev/null", O_WRONLY);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(ZARN_LOG_WRITER, ZARN_LOG_WRITER, dir.c_str(), "Compartilhado", count.c_str(), tag.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (ready_fd) *ready_fd = out[0];
  else ::close(out[0]);
  return pid;
}

// Waits for the process; kills it and fails after the deadline.
int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "writer " << pid << " did not finish in time";
      // WIFEXITED does not take -1 for a normal exit, so the caller's own check fails too.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Checks that the log is a sequence of complete insertion entries and
// returns, per tag, the CODIGO values in file order.
// `carried` lines that the writers did not write come first.
std::map<std::string, std::vector<long>> read_entries(const std::string& bytes, std::size_t carried = 0) {
  std::map<std::string, std::vector<long>> by_tag;
  EXPECT_TRUE(bytes.empty() || bytes.ends_with("\r\n"));
  platform::rtl::TStringList lines;
  lines.SetText(bytes);
  EXPECT_GE(lines.Count(), carried);
  for (std::size_t i = 0; i < carried && i < lines.Count(); ++i)
    if (lines[i] != "carried " + std::to_string(i)) {
      // One failure is enough: a shift near the start would otherwise be reported for thousands of
      // lines.
      ADD_FAILURE() << "carried line " << i << " is damaged";
      break;
    }
  EXPECT_EQ((lines.Count() - carried) % 5, 0u) << "a partial entry";
  // An entry is five lines: separator, time, title, CODIGO and NOME. The bound keeps a partial
  // entry at the end from being indexed.
  for (std::size_t i = carried; i + 5 <= lines.Count(); i += 5) {
    EXPECT_EQ(lines[i], std::string(56, '_'));
    EXPECT_EQ(lines[i + 1].rfind("* ", 0), 0u);
    EXPECT_EQ(lines[i + 2], "  REGISTRO INSERIDO");
    std::string code = lines[i + 3].substr(std::string("  + CODIGO = ").size());
    std::string name = lines[i + 4].substr(std::string("  + NOME = ").size());
    // The name carries the code again: "a-17" splits at its last hyphen into tag "a" and code
    // "17", which must match CODIGO, so lines mixed from two entries show up.
    auto dash = name.rfind('-');
    EXPECT_EQ(name.substr(dash + 1), code);
    by_tag[name.substr(0, dash)].push_back(std::stol(code));
  }
  return by_tag;
}

// Comparing with 0 to n - 1 in order catches a lost, repeated or reordered code at once.
std::vector<long> upto(long n) {
  std::vector<long> v;
  for (long i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(AuditLogProcesses, EightWritersOfOneFileLoseNoEntry) {
  ScratchDir dir;
  // One deadline for all eight writers together, not 240 seconds for each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  std::vector<pid_t> writers;
  for (const char* tag : {"a", "b", "c", "d", "e", "f", "g", "h"})
    writers.push_back(start_writer(dir.path(), "1000", tag));
  for (pid_t pid : writers) {
    int status = wait_for(pid, deadline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto entries = read_entries(ReadBytes(dir.path() / "LogCompartilhado.txt"));
  ASSERT_EQ(entries.size(), 8u);
  // The writers may interleave freely; only the order within one tag is fixed.
  for (const auto& [tag, codes] : entries) EXPECT_EQ(codes, upto(1000)) << tag;
  EXPECT_FALSE(fs::exists(dir.path() / "LogCompartilhado.txt.journal"));
}

TEST(AuditLogProcesses, AWriterKilledMidWriteLeavesOneCompleteEarlierVersion) {
  ScratchDir dir;
  // The fixed seed draws the same delays in each run, though where a kill lands still varies.
  std::mt19937 random(12345);
  const fs::path log = dir.path() / "LogCompartilhado.txt";
  // A long log, so that a kill is likely to land while a file is written.
  constexpr std::size_t kCarried = 40000;
  {
    std::string text;
    for (std::size_t i = 0; i < kCarried; ++i) text += "carried " + std::to_string(i) + "\r\n";
    tarvel_test::WriteBytes(log, text);
  }
  std::size_t previous_entries = 0;
  for (int round = 0; round < 20; ++round) {
    std::string tag = "r" + std::to_string(round);
    int ready = -1;
    // The writer must go on until it is killed; one that ends by itself fails the WIFSIGNALED
    // check below.
    pid_t pid = start_writer(dir.path(), "0", tag, &ready);
    char buffer[8];
    // Blocks until the writer prints something; 0 means that it ended without output.
    ASSERT_GT(::read(ready, buffer, sizeof buffer), 0) << "the writer did not start";
    ::close(ready);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto entries = read_entries(ReadBytes(log), kCarried);
    std::size_t total = 0;
    for (int earlier = 0; earlier <= round; ++earlier) {
      // A tag missing from the log yields an empty list here and fails the next check, so each
      // killed writer must have left at least one entry.
      const auto& codes = entries["r" + std::to_string(earlier)];
      EXPECT_FALSE(codes.empty());
      EXPECT_EQ(codes, upto(static_cast<long>(codes.size()))) << "round " << earlier;
      total += codes.size();
    }
    // Each round adds at least one entry, so the total has to grow: after 12 entries, a round that
    // leaves 3 more gives 15, while 12 or fewer fails.
    EXPECT_GT(total, previous_entries) << "earlier entries were lost";
    previous_entries = total;
  }
  // Nothing but the log and, at most, temporary files of killed writers.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("LogCompartilhado.txt", 0), 0u) << entry.path();
}

}  // namespace
