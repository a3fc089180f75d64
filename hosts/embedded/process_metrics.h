#pragma once
// The standard process metrics of the Prometheus exposition format, read
// from /proc for this process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/embedded/metrics.h"

namespace hosts::embedded {

struct ProcessStats {
  double cpu_seconds = 0;         // user + system
  double start_time_seconds = 0;  // since the Unix epoch
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;
};

// From the text of /proc/<pid>/stat and /proc/stat's btime, with the clock
// tick and page size given: separate so that odd command names (spaces,
// parentheses) can be tested.
std::optional<ProcessStats> parse_proc_stat(std::string_view stat, double boot_time, long ticks_per_second,
                                            long page_size);

// This process now; nullopt when /proc cannot be read.
std::optional<ProcessStats> read_process_stats();

void sample_process_metrics(MetricSamples& samples, const ProcessStats& s);

}  // namespace hosts::embedded
