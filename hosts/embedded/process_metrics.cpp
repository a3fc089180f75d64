/*
 * Takes the running process's CPU time, memory, start time and descriptor figures from /proc and
 * libc and puts them into a set of metric samples. read_process_stats gathers the stat text, boot
 * time, clock tick and page size, has parse_proc_stat turn them into numbers, and adds the
 * descriptor figures itself. sample_process_metrics is a separate last step that copies the result
 * into the samples. Nothing is kept between calls, and a stat text that cannot be parsed gives
 * nullopt, not partial figures.
 */
#include "hosts/embedded/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>


namespace hosts::embedded {
namespace {

// A file that cannot be opened reads as empty text, which the callers meet as a missing btime line
// or a missing ')'.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<uint64_t> to_uint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits within 64 bits: "12a" stops short of the end, "-1" has no digit
  // to begin with, and both give nullopt.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// /proc/stat's btime, or, where only this process's part of /proc is visible
// (systemd's ProcSubset=pid), the wall clock less the time since boot.
double boot_time() {
  std::istringstream in(read_file("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      if (auto v = to_uint(std::string_view(line).substr(6))) return static_cast<double>(*v);
    }
  }
  timespec now{}, since_boot{};
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_BOOTTIME, &since_boot);
  return seconds(now) - seconds(since_boot);
}

uint64_t count_open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // not the one this listing holds
}

}  // namespace

std::optional<ProcessStats> parse_proc_stat(std::string_view stat, double boot, long ticks, long page_size) {
  // The command name is in parentheses and may hold anything, ')' included:
  // the fields begin after the last ')'.
  auto close = stat.rfind(')');
  // A tick of zero or less, as sysconf returns on failure, would spoil the divisions below.
  if (close == std::string_view::npos || ticks <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields from the third (state) on; utime is the 14th, stime 15th,
  // starttime 22nd, vsize 23rd, rss 24th.
  std::array<std::string_view, 22> f{};
  std::size_t n = 0;
  std::size_t i = 0;
  while (n < f.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) break;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    f[n++] = rest.substr(start, i - start);
  }
  if (n < f.size()) return std::nullopt;
  // f[0] holds field 3, so field k is f[k - 3]: utime is f[11], starttime f[19], rss f[21].
  auto utime = to_uint(f[14 - 3]), stime = to_uint(f[15 - 3]), start = to_uint(f[22 - 3]);
  auto vsize = to_uint(f[23 - 3]), rss = to_uint(f[24 - 3]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessStats s;
  const auto t = static_cast<double>(ticks);
  s.cpu_seconds = static_cast<double>(*utime + *stime) / t;
  // starttime counts ticks since boot: 250 ticks at 100 a second start the process 2.5 s after
  // boot.
  s.start_time_seconds = boot + static_cast<double>(*start) / t;
  s.virtual_bytes = *vsize;
  // rss counts pages: 1000 pages of 4096 bytes are 4096000 bytes.
  s.resident_bytes = *rss * static_cast<uint64_t>(page_size);
  return s;
}

std::optional<ProcessStats> read_process_stats() {
  auto s = parse_proc_stat(read_file("/proc/self/stat"), boot_time(), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
  if (!s) return std::nullopt;
  s->open_fds = count_open_fds();
  rlimit lim{};
  // The soft limit, which is the one the kernel enforces; max_fds stays 0 when it cannot be read.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) s->max_fds = lim.rlim_cur;
  return s;
}

void sample_process_metrics(MetricSamples& samples, const ProcessStats& s) {
  samples.set(metric_id("process_cpu_seconds_total"), s.cpu_seconds);
  samples.set(metric_id("process_resident_memory_bytes"), static_cast<double>(s.resident_bytes));
  samples.set(metric_id("process_virtual_memory_bytes"), static_cast<double>(s.virtual_bytes));
  samples.set(metric_id("process_start_time_seconds"), s.start_time_seconds);
  samples.set(metric_id("process_open_fds"), static_cast<double>(s.open_fds));
  samples.set(metric_id("process_max_fds"), static_cast<double>(s.max_fds));
}

}  // namespace hosts::embedded
