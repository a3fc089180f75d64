#pragma once
// Every metric isapi-host exposes, one row each: name, type, where its value
// comes from, help text and labels. The shards' counters, the sums of a
// scrape and the exposition are all laid out from this list (metrics.h); a
// new metric is a new row here and the call that counts or samples it
// (Metrics::add, Samples::set).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "hosts/embedded/version.h"

namespace hosts::embedded {

enum class MetricType { counter, gauge, histogram };

enum class MetricSource {
  counted,  // by the serving threads, into the shards (Metrics)
  sampled,  // read when scraped (Samples); absent from a scrape that has no value for it
  info,     // always 1, its labels say what it describes
};

// One label of a metric: its name and its values, by index.
struct MetricLabel {
  std::string_view name;
  std::span<const std::string_view> values;
  // Whether the series of the value at an index exists at 0 before its first
  // count (nullptr: every value's does). A series that a dashboard or an
  // alert reads exists from start-up, so that increase() sees its first
  // events; the others appear with their first count.
  bool (*shown_at_zero)(std::size_t index) = nullptr;
};

// Why the host closed a connection without serving it.
enum class ConnectionRefusal {
  max_connections,    // accepting paused at --max-connections, with no idle connection to make room
  handshake_timeout,  // the TLS handshake not done within --header-timeout
  client_certificate,  // under --tls-verify-client required: none, or one that does not verify
  count_
};
inline constexpr auto kConnectionRefusalLabels = std::to_array<std::string_view>({
    "max_connections",
    "handshake_timeout",
    "client_certificate",
});
static_assert(kConnectionRefusalLabels.size() == static_cast<std::size_t>(ConnectionRefusal::count_));

// Why the host answered a request itself instead of the extension, or gave
// up its reply.
enum class RequestRefusal {
  header_too_large,  // 431
  body_too_large,    // 413
  header_timeout,    // headers not complete within --header-timeout
  body_timeout,      // 408
  queue_full,        // 503: the queue for calls of the extension was full
  queue_timeout,     // 503: the wait there ran out
  send_timeout,      // the client did not read the reply in time
  count_
};
inline constexpr auto kRequestRefusalLabels = std::to_array<std::string_view>({
    "header_too_large",
    "body_too_large",
    "header_timeout",
    "body_timeout",
    "queue_full",
    "queue_timeout",
    "send_timeout",
});
static_assert(kRequestRefusalLabels.size() == static_cast<std::size_t>(RequestRefusal::count_));

// Why a request under the mount was not let through by Basic
// authentication: 401, or 429 while its client address cools.
enum class AuthRefusal {
  missing,         // no Authorization field, or one of another scheme
  malformed,       // Basic, but not base64 of user:password within bounds
  unknown_user,    // a user the password file does not name (hashed all the same)
  wrong_password,  // a user of the file, another password
  cooling,         // the address failed too often: 429, nothing checked
  count_
};
inline constexpr auto kAuthRefusalLabels = std::to_array<std::string_view>({
    "missing",
    "malformed",
    "unknown_user",
    "wrong_password",
    "cooling",
});
static_assert(kAuthRefusalLabels.size() == static_cast<std::size_t>(AuthRefusal::count_));

// Why the supervisor replaced a worker process (--processes).
enum class WorkerRestart { crash, hung, recycled, reload, count_ };
inline constexpr auto kWorkerRestartLabels = std::to_array<std::string_view>({
    "crash",
    "hung",
    "recycled",
    "reload",
});
static_assert(kWorkerRestartLabels.size() == static_cast<std::size_t>(WorkerRestart::count_));

// The methods counted by name; any other is the last, "other".
inline constexpr auto kMethodLabels =
    std::to_array<std::string_view>({"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "other"});

// Status codes 100 to 599, then "other".
inline constexpr int kFirstStatus = 100, kStatusCount = 500;
namespace metric_detail {
inline constexpr auto kStatusText = [] {
  std::array<char, 3 * kStatusCount> text{};
  for (int i = 0; i < kStatusCount; ++i) {
    const int code = kFirstStatus + i;
    text[3 * i] = static_cast<char>('0' + code / 100);
    text[3 * i + 1] = static_cast<char>('0' + code / 10 % 10);
    text[3 * i + 2] = static_cast<char>('0' + code % 10);
  }
  return text;
}();
}  // namespace metric_detail
inline constexpr auto kStatusLabels = [] {
  std::array<std::string_view, kStatusCount + 1> labels{};
  for (int i = 0; i < kStatusCount; ++i) labels[i] = {metric_detail::kStatusText.data() + 3 * i, 3};
  labels[kStatusCount] = "other";
  return labels;
}();

// The statuses the host and the extension answer with, whose series exist
// from start-up.
inline constexpr auto kDashboardStatuses =
    std::to_array<int>({200, 400, 401, 403, 404, 405, 408, 413, 429, 431, 500, 501, 503});

inline constexpr std::array<std::string_view, 1> kVersionLabels{kHostVersion};

inline constexpr MetricLabel kMethodLabel{"method", kMethodLabels};
inline constexpr MetricLabel kStatusLabel{"code", kStatusLabels, [](std::size_t i) {
                                            return std::find(kDashboardStatuses.begin(), kDashboardStatuses.end(),
                                                             kFirstStatus + static_cast<int>(i)) !=
                                                   kDashboardStatuses.end();
                                          }};
inline constexpr MetricLabel kConnectionRefusalLabel{"reason", kConnectionRefusalLabels};
inline constexpr MetricLabel kRequestRefusalLabel{"reason", kRequestRefusalLabels};
inline constexpr MetricLabel kVersionLabel{"version", kVersionLabels};
inline constexpr MetricLabel kAuthRefusalLabel{"reason", kAuthRefusalLabels};
inline constexpr MetricLabel kWorkerRestartLabel{"reason", kWorkerRestartLabels};

// The bounds of the two time histograms, with the text of their le labels
// (written as other clients write them, not "1e-05").
struct HistogramBound {
  int64_t ns;
  std::string_view le;
};
inline constexpr auto kDurationBuckets = std::to_array<HistogramBound>({
    {10'000, "0.00001"},          {25'000, "0.000025"},      {50'000, "0.00005"},
    {100'000, "0.0001"},          {250'000, "0.00025"},      {500'000, "0.0005"},
    {1'000'000, "0.001"},         {2'500'000, "0.0025"},     {5'000'000, "0.005"},
    {10'000'000, "0.01"},         {25'000'000, "0.025"},     {50'000'000, "0.05"},
    {100'000'000, "0.1"},         {250'000'000, "0.25"},     {500'000'000, "0.5"},
    {1'000'000'000, "1"},         {2'500'000'000, "2.5"},    {5'000'000'000, "5"},
    {10'000'000'000, "10"},
});

// The label of a row that has none (rows name no label as nullptr: a check of
// a pointer against null is not a constant expression under
// -fsanitize=null).
inline constexpr MetricLabel kNoLabel{};

struct MetricRow {
  std::string_view name;
  MetricType type;
  MetricSource source;
  std::string_view help;
  // Up to two labels; a label's series are the product of their values.
  // Histograms have none but le.
  const MetricLabel* label = &kNoLabel;
  const MetricLabel* second_label = &kNoLabel;
};

// In the order of the exposition.
inline constexpr auto kMetricList = std::to_array<MetricRow>({
    {"isapi_host_http_requests_total", MetricType::counter, MetricSource::counted,
     "HTTP requests answered on the public listeners.", &kMethodLabel, &kStatusLabel},
    {"isapi_host_http_request_duration_seconds", MetricType::histogram, MetricSource::counted,
     "Time from a request's headers being read to the end of its reply."},
    {"isapi_host_extension_calls_in_flight", MetricType::gauge, MetricSource::counted,
     "Requests inside HttpExtensionProc now."},
    {"isapi_host_extension_queue_length", MetricType::gauge, MetricSource::sampled,
     "Requests waiting for a call slot of --max-extension-calls now."},
    {"isapi_host_extension_queue_wait_seconds", MetricType::histogram, MetricSource::counted,
     "Time requests waited for a call slot of --max-extension-calls, called or refused."},
    {"isapi_host_open_connections", MetricType::gauge, MetricSource::counted,
     "Client connections open on the public listeners."},
    {"isapi_host_connections_refused_total", MetricType::counter, MetricSource::counted,
     "Connections the host closed without serving them, by reason.", &kConnectionRefusalLabel},
    {"isapi_host_requests_refused_total", MetricType::counter, MetricSource::counted,
     "Requests the host answered itself by its own limits, or whose reply it gave up, by reason.",
     &kRequestRefusalLabel},
    {"isapi_host_authentication_failures_total", MetricType::counter, MetricSource::counted,
     "Requests under the mount that Basic authentication did not let through (401, or 429 while the client "
     "address cools), by reason.",
     &kAuthRefusalLabel},
    {"isapi_host_authentications_total", MetricType::counter, MetricSource::counted,
     "Requests under the mount that Basic authentication let through."},
    {"isapi_host_access_log_write_errors_total", MetricType::counter, MetricSource::sampled,
     "Batches of access-log lines that could not be written (and were dropped)."},
    {"isapi_host_access_log_lines_dropped_total", MetricType::counter, MetricSource::sampled,
     "Access-log lines not written: the log's queue was full (its output too slow or not read), or their write "
     "failed."},
    {"isapi_host_workers", MetricType::gauge, MetricSource::sampled,
     "Worker processes serving (with --processes)."},
    {"isapi_host_worker_restarts_total", MetricType::counter, MetricSource::sampled,
     "Worker processes replaced, by reason (with --processes).", &kWorkerRestartLabel},
    {"isapi_host_generation", MetricType::gauge, MetricSource::sampled,
     "The generation of the workers serving; each reload starts the next (with --processes)."},
    {"isapi_host_build_info", MetricType::gauge, MetricSource::info, "The version of isapi-host; always 1.",
     &kVersionLabel},
    {"process_cpu_seconds_total", MetricType::counter, MetricSource::sampled,
     "Total user and system CPU time spent in seconds."},
    {"process_resident_memory_bytes", MetricType::gauge, MetricSource::sampled, "Resident memory size in bytes."},
    {"process_virtual_memory_bytes", MetricType::gauge, MetricSource::sampled, "Virtual memory size in bytes."},
    {"process_start_time_seconds", MetricType::gauge, MetricSource::sampled,
     "Start time of the process since unix epoch in seconds."},
    {"process_open_fds", MetricType::gauge, MetricSource::sampled, "Number of open file descriptors."},
    {"process_max_fds", MetricType::gauge, MetricSource::sampled, "Maximum number of open file descriptors."},
});

// A metric named by its row; a name not in the list does not compile.
using MetricId = std::size_t;
consteval MetricId metric_id(std::string_view name) {
  for (std::size_t i = 0; i < kMetricList.size(); ++i) {
    if (kMetricList[i].name == name) return i;
  }
  throw "no such metric in kMetricList";
}

}  // namespace hosts::embedded
