/*
 * Counts requests, refusals, durations and gauges in a fixed set of shards and writes their sums
 * as Prometheus text. Each counting call picks its thread's shard and does relaxed atomic adds
 * there; write() sums the shards into local arrays and formats from those, without a lock.
 * Counters are found by array position, so the label tables must keep the order of the enum and of
 * the bounds they name.
 */
#include "hosts/embedded/metrics.h"

#include <charconv>
#include <cmath>

#include "hosts/embedded/version.h"

namespace hosts::embedded {
namespace {

// "other" must stay last: method_index returns the last position for whatever it does not find.
constexpr std::array<std::string_view, 8> kMethods{"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH",
                                                   "other"};
constexpr int kFirstCode = 100, kCodes = 500;  // 100..599, then one slot for anything else
constexpr std::size_t kShards = 16;
// In the order of enum Refusal, whose value is the index here and in Shard::refused.
constexpr std::array<std::string_view, kRefusalCount> kRefusals{"max_connections", "header_too_large",
                                                               "body_too_large", "header_timeout",
                                                               "body_timeout", "queue_full", "queue_timeout",
                                                               "send_timeout"};

// The match is exact and case-sensitive, so "get" counts as "other". The loop stops before the
// last entry, which is the fallback.
std::size_t method_index(std::string_view m) {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == m) return i;
  }
  return kMethods.size() - 1;
}

// The bounds as the le label writes them (as other clients do, not "1e-04").
constexpr std::array<std::string_view, kDurationBuckets.size() + 1> kBucketLabels{
    "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
    "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10",   "+Inf"};

// Works the bounds out in whole nanoseconds at compile time, so that observe() compares integers.
// Adding 0.5 rounds to the nearest: 0.0001 s has no exact binary form, and plain truncation could
// lose a nanosecond from 100000.
constexpr std::array<int64_t, kDurationBuckets.size()> bucket_bounds_ns() {
  std::array<int64_t, kDurationBuckets.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(kDurationBuckets[i] * 1e9 + 0.5);
  return out;
}
constexpr auto kBucketNs = bucket_bounds_ns();

// The largest uint64_t has 20 digits, so the buffer holds any value and the error code needs no
// check.
void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" ");
  out.append(type).append("\n");
}

// A metric of one sample without labels: its header and its value.
template <typename Value>
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help, Value v) {
  header(out, name, type, help);
  out.append(name).push_back(' ');
  // Gauges arrive as int64_t and may be negative; the unsigned types take the other branch, so the
  // full uint64_t range prints correctly.
  if constexpr (std::is_signed_v<Value>) {
    append_int(out, v);
  } else {
    append_uint(out, v);
  }
  out.push_back('\n');
}

// One per bound, and one past the last for what took longer than 10 s.
struct HistogramShard {
  std::array<std::atomic<uint64_t>, kDurationBuckets.size() + 1> buckets{};
  std::atomic<uint64_t> sum_ns{0};

  // A value equal to a bound belongs to that bucket, as "le" demands: 100000 ns goes to bucket 0,
  // 100001 ns to bucket 1. The search ends one past the last bound for anything above 10 s.
  void observe(std::chrono::nanoseconds d) noexcept {
    // A negative duration counts as 0; cast to unsigned, it would add a huge number to the sum.
    const int64_t ns = d.count() < 0 ? 0 : d.count();
    std::size_t b = 0;
    while (b < kBucketNs.size() && ns > kBucketNs[b]) ++b;
    buckets[b].fetch_add(1, std::memory_order_relaxed);
    sum_ns.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }
};

// A histogram summed over the shards.
struct HistogramSum {
  std::array<uint64_t, kDurationBuckets.size() + 1> buckets{};
  uint64_t sum_ns = 0;

  void add(const HistogramShard& s) {
    for (std::size_t b = 0; b < buckets.size(); ++b) buckets[b] += s.buckets[b].load(std::memory_order_relaxed);
    sum_ns += s.sum_ns.load(std::memory_order_relaxed);
  }

  // Shards hold separate counts per bucket, while the format wants running totals: 3, 2, 0 is
  // written as 3, 5, 5. The final total serves as both the +Inf bucket and _count, so the two
  // agree.
  void write(std::string& out, std::string_view name, std::string_view help) const {
    header(out, name, "histogram", help);
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      cumulative += buckets[b];
      out.append(name).append("_bucket{le=\"");
      out.append(kBucketLabels[b]);
      out.append("\"} ");
      append_uint(out, cumulative);
      out.push_back('\n');
    }
    out.append(name).append("_sum ");
    append_sample_value(out, static_cast<double>(sum_ns) / 1e9);
    out.append("\n").append(name).append("_count ");
    append_uint(out, cumulative);
    out.push_back('\n');
  }
};

}  // namespace

// The alignment starts each array element on its own 64-byte boundary, so neighbouring shards do
// not share a cache line of that size.
struct alignas(64) Metrics::Shard {
  std::array<std::array<std::atomic<uint64_t>, kCodes + 1>, kMethods.size()> requests{};
  HistogramShard durations;
  HistogramShard queue_waits;
  std::array<std::atomic<uint64_t>, kRefusalCount> refused{};
  // Signed, because one thread may add 1 and another take it away: a single shard can stand at -1
  // while the sum over the shards is right.
  std::array<std::atomic<int64_t>, 2> gauges{};
};

std::string_view refusal_label(Refusal r) { return kRefusals[static_cast<std::size_t>(r)]; }

std::string_view method_label(std::string_view method) { return kMethods[method_index(method)]; }

Metrics::Metrics() : shards_(std::make_unique<Shard[]>(kShards)) {}
// Defaulted here, where Shard is a complete type, as unique_ptr needs in order to delete the
// array.
Metrics::~Metrics() = default;

// A thread draws its index on its first call and keeps it, for every Metrics object alike. The
// 17th thread gets index 0 again, so a shard can have several writers and its counters must be
// atomic.
Metrics::Shard& Metrics::shard() noexcept {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

void Metrics::request_done(std::string_view method, int status, std::chrono::nanoseconds duration) noexcept {
  Shard& s = shard();
  // Status 404 lands in slot 304; 0 or 600 lands in the extra slot, kCodes, which keeps the index
  // in range.
  const int code = (status >= kFirstCode && status < kFirstCode + kCodes) ? status - kFirstCode : kCodes;
  s.requests[method_index(method)][static_cast<std::size_t>(code)].fetch_add(1, std::memory_order_relaxed);
  s.durations.observe(duration);
}

void Metrics::queue_waited(std::chrono::nanoseconds waited) noexcept { shard().queue_waits.observe(waited); }

void Metrics::connection_refused(Refusal reason) noexcept {
  shard().refused[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::add_gauge(int which, int64_t delta) noexcept {
  shard().gauges[static_cast<std::size_t>(which)].fetch_add(delta, std::memory_order_relaxed);
}

void append_sample_value(std::string& out, double v) {
  // to_chars would write "inf" and "nan", so the spellings of the exposition format are written by
  // hand.
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void Metrics::write(std::string& out, const Extra& extra) const {
  // Sum the shards once; a scrape during traffic sees each counter at some
  // moment of the scrape, and the histogram's count is its own buckets' sum.
  std::array<std::array<uint64_t, kCodes + 1>, kMethods.size()> requests{};
  HistogramSum durations, queue_waits;
  std::array<uint64_t, kRefusalCount> refused{};
  std::array<int64_t, 2> gauges{};
  for (std::size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    for (std::size_t m = 0; m < kMethods.size(); ++m) {
      for (std::size_t c = 0; c <= kCodes; ++c) requests[m][c] += s.requests[m][c].load(std::memory_order_relaxed);
    }
    durations.add(s.durations);
    queue_waits.add(s.queue_waits);
    for (std::size_t r = 0; r < kRefusalCount; ++r) refused[r] += s.refused[r].load(std::memory_order_relaxed);
    for (std::size_t g = 0; g < gauges.size(); ++g) gauges[g] += s.gauges[g].load(std::memory_order_relaxed);
  }

  header(out, "isapi_host_http_requests_total", "counter", "HTTP requests answered on the public listeners.");
  for (std::size_t m = 0; m < kMethods.size(); ++m) {
    for (std::size_t c = 0; c <= kCodes; ++c) {
      // There are 8 methods times 501 slots; a pair appears in the output once it has been
      // counted.
      if (requests[m][c] == 0) continue;
      out.append("isapi_host_http_requests_total{method=\"").append(kMethods[m]).append("\",code=\"");
      if (c == kCodes) {
        out.append("other");
      } else {
        append_uint(out, c + kFirstCode);
      }
      out.append("\"} ");
      append_uint(out, requests[m][c]);
      out.push_back('\n');
    }
  }

  durations.write(out, "isapi_host_http_request_duration_seconds",
                  "Time from a request's headers being read to the end of its reply.");

  single(out, "isapi_host_extension_calls_in_flight", "gauge", "Requests inside HttpExtensionProc now.",
         gauges[kCallsInFlight]);
  single(out, "isapi_host_extension_queue_length", "gauge",
         "Requests waiting for a call slot of --max-extension-calls now.", extra.extension_queue_length);
  queue_waits.write(out, "isapi_host_extension_queue_wait_seconds",
                    "Time requests waited for a call slot of --max-extension-calls, called or refused.");
  single(out, "isapi_host_open_connections", "gauge", "Client connections open on the public listeners.",
         gauges[kOpenConnections]);

  header(out, "isapi_host_connections_refused_total", "counter",
         "Connections and requests the host refused by its own limits, by reason.");
  // Unlike the request counter, reasons still at 0 are written too, so each series exists from the
  // first scrape.
  for (std::size_t r = 0; r < kRefusalCount; ++r) {
    out.append("isapi_host_connections_refused_total{reason=\"").append(kRefusals[r]).append("\"} ");
    append_uint(out, refused[r]);
    out.push_back('\n');
  }

  single(out, "isapi_host_access_log_write_errors_total", "counter",
         "Batches of access-log lines that could not be written (and were dropped).", extra.access_log_write_errors);

  header(out, "isapi_host_build_info", "gauge", "The version of isapi-host; always 1.");
  out.append("isapi_host_build_info{version=\"").append(kHostVersion).append("\"} 1\n");
}

}  // namespace hosts::embedded
