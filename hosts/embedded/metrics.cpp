/*
 * Counts events into atomic slots and renders them as scrape text. Recording calls turn an event
 * into a slot index, taken from the row's offset in the layout plus a series or bucket number, and
 * add to the calling thread's shard. snapshot() sums the shards slot by slot, and write_metrics()
 * walks the metric list with the same offsets to find each value again. Writer and reader share
 * nothing but that layout, so a change to how a slot is computed must be made on both sides.
 */
#include "hosts/embedded/metrics.h"

#include <charconv>
#include <cmath>

namespace hosts::embedded {
namespace {

namespace layout = metric_layout;

constexpr std::size_t kShards = 16;

// The last label is the catch-all, so the loop stops short of it and falls through to its index.
// The comparison is exact: "get" lands on the catch-all, not on "GET".
std::size_t method_index(std::string_view m) {
  for (std::size_t i = 0; i + 1 < kMethodLabels.size(); ++i) {
    if (kMethodLabels[i] == m) return i;
  }
  return kMethodLabels.size() - 1;
}

// The largest 64-bit value has 20 digits, so 24 bytes suffice and the error code can be dropped.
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

constexpr std::string_view type_name(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::histogram:
      return "histogram";
  }
  return "untyped";
}

void append_header(std::string& out, const MetricRow& r) {
  out.append("# HELP ").append(r.name).append(" ").append(r.help).append("\n# TYPE ").append(r.name).append(" ");
  out.append(type_name(r.type)).append("\n");
}

// The name and labels of a row's series: name{first="a",second="b"}.
void append_series(std::string& out, const MetricRow& r, std::size_t series) {
  out.append(r.name);
  if (r.label == &kNoLabel) return;
  // A label without values counts as one, so the division leaves the index unchanged when there is
  // no second label. With 3 second values, series 7 is first value 2 (7 / 3) and second value 1 (7
  // % 3).
  const std::size_t second_count = std::max<std::size_t>(r.second_label->values.size(), 1);
  out.append("{").append(r.label->name).append("=\"").append(r.label->values[series / second_count]);
  if (r.second_label != &kNoLabel) {
    out.append("\",").append(r.second_label->name).append("=\"").append(r.second_label->values[series % second_count]);
  }
  out.append("\"}");
}

// A label without a predicate lets its zeros be shown; with two labels, both must agree.
bool shown_at_zero(const MetricLabel* label, std::size_t index) {
  return !label->shown_at_zero || label->shown_at_zero(index);
}

bool shown_at_zero(const MetricRow& r, std::size_t series) {
  const std::size_t second_count = std::max<std::size_t>(r.second_label->values.size(), 1);
  return shown_at_zero(r.label, series / second_count) && shown_at_zero(r.second_label, series % second_count);
}

// Slots hold separate counts per bucket while the format wants running totals: counts 2, 0, 3 come
// out as 2, 2, 5. The last total serves as both the +Inf bucket and _count, so the two cannot
// disagree.
void write_histogram(std::string& out, const MetricRow& r, const uint64_t* slots) {
  uint64_t cumulative = 0;
  for (std::size_t b = 0; b <= kDurationBuckets.size(); ++b) {
    cumulative += slots[b];
    out.append(r.name).append("_bucket{le=\"");
    out.append(b < kDurationBuckets.size() ? kDurationBuckets[b].le : "+Inf");
    out.append("\"} ");
    append_uint(out, cumulative);
    out.push_back('\n');
  }
  out.append(r.name).append("_sum ");
  // The sum is kept in whole nanoseconds so that it can be an integer atomic; 1500000000 is
  // written as 1.5 seconds.
  append_sample_value(out, static_cast<double>(slots[kDurationBuckets.size() + 1]) / 1e9);
  out.append("\n").append(r.name).append("_count ");
  append_uint(out, cumulative);
  out.push_back('\n');
}

}  // namespace

struct alignas(64) Metrics::Shard {
  std::array<std::atomic<uint64_t>, layout::kCountedSlots> slots{};
};

std::string_view method_label(std::string_view method) { return kMethodLabels[method_index(method)]; }

Metrics::Metrics() : shards_(std::make_unique<Shard[]>(kShards)) {}
Metrics::~Metrics() = default;

Metrics::Shard& Metrics::shard() noexcept {
  static std::atomic<unsigned> next{0};
  // Threads take shards in turn, so the seventeenth shares one with the first. Sharing costs only
  // contention, since the slots are atomic. The index belongs to the thread and is the same for
  // every Metrics object.
  thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

void Metrics::add(MetricId id, std::size_t series, int64_t delta) noexcept {
  // A gauge's decrease wraps around; the sum of the shards wraps back.
  shard().slots[layout::kCounted[id] + series].fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
}

void Metrics::observe(MetricId id, std::chrono::nanoseconds d) noexcept {
  // A negative time would become a huge unsigned addend in the sum, so it counts as 0.
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  std::size_t b = 0;
  while (b < kDurationBuckets.size() && ns > kDurationBuckets[b].ns) ++b;
  Shard& s = shard();
  const std::size_t at = layout::kCounted[id];
  s.slots[at + b].fetch_add(1, std::memory_order_relaxed);
  s.slots[at + kDurationBuckets.size() + 1].fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

void Metrics::request_done(std::string_view method, int status, std::chrono::nanoseconds duration) noexcept {
  static constexpr MetricId kRequests = metric_id("isapi_host_http_requests_total");
  static constexpr MetricId kDuration = metric_id("isapi_host_http_request_duration_seconds");
  // A status outside the known range goes to the extra column after the last known one, which
  // keeps the index within its method's row.
  const int code = (status >= kFirstStatus && status < kFirstStatus + kStatusCount) ? status - kFirstStatus
                                                                                    : kStatusCount;
  add(kRequests, method_index(method) * kStatusLabels.size() + static_cast<std::size_t>(code));
  observe(kDuration, duration);
}

MetricSnapshot Metrics::snapshot() const {
  // Each counter is seen at some moment of the scrape; a histogram's count
  // is its own buckets' sum.
  MetricSnapshot out;
  for (std::size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    for (std::size_t k = 0; k < out.slots.size(); ++k) out.slots[k] += s.slots[k].load(std::memory_order_relaxed);
  }
  return out;
}

void Metrics::write(std::string& out, const MetricSamples& samples) const { write_metrics(out, snapshot(), samples); }

void write_metrics(std::string& out, const MetricSnapshot& counted, const MetricSamples& samples) {
  for (std::size_t id = 0; id < kMetricList.size(); ++id) {
    const MetricRow& r = kMetricList[id];
    const std::size_t series = layout::series(r);
    switch (r.source) {
      case MetricSource::info:
        append_header(out, r);
        for (std::size_t k = 0; k < series; ++k) {
          append_series(out, r, k);
          out.append(" 1\n");
        }
        break;
      case MetricSource::sampled: {
        bool any = false;
        // NaN marks a series that was given no value. The header is written only once some series
        // has one, so an unset row leaves no trace.
        for (std::size_t k = 0; k < series; ++k) any = any || !std::isnan(samples.get(id, k));
        if (!any) break;
        append_header(out, r);
        for (std::size_t k = 0; k < series; ++k) {
          if (std::isnan(samples.get(id, k))) continue;
          append_series(out, r, k);
          out.push_back(' ');
          append_sample_value(out, samples.get(id, k));
          out.push_back('\n');
        }
        break;
      }
      case MetricSource::counted: {
        append_header(out, r);
        const uint64_t* slots = counted.slots.data() + layout::kCounted[id];
        if (r.type == MetricType::histogram) {
          write_histogram(out, r, slots);
          break;
        }
        for (std::size_t k = 0; k < series; ++k) {
          // The header above is written even when each series is skipped here.
          if (slots[k] == 0 && !shown_at_zero(r, k)) continue;
          append_series(out, r, k);
          out.push_back(' ');
          if (r.type == MetricType::gauge) {
            // A scrape may see one shard's decrease but miss another's increase; the slot then
            // holds 2^64 - 1, which the cast prints as -1.
            append_int(out, static_cast<int64_t>(slots[k]));
          } else {
            append_uint(out, slots[k]);
          }
          out.push_back('\n');
        }
        break;
      }
    }
  }
}

void append_sample_value(std::string& out, double v) {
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

}  // namespace hosts::embedded
