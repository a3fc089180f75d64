#pragma once
// The host's counters, gauges and histograms (the rows of metric_list.h),
// written out in the Prometheus text exposition format 0.0.4. Counting is a
// relaxed atomic add into one of a few cache-line-aligned shards chosen per
// thread, so worker threads do not contend on one line; a scrape sums the
// shards into a snapshot.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "hosts/embedded/metric_list.h"

namespace hosts::embedded {

namespace metric_layout {

// The series of a row: the product of its labels' values.
constexpr std::size_t series(const MetricRow& r) {
  return std::max<std::size_t>(r.label->values.size(), 1) * std::max<std::size_t>(r.second_label->values.size(), 1);
}

// A histogram's slots: a count per bound, one for above the last, the sum.
inline constexpr std::size_t kHistogramSlots = kDurationBuckets.size() + 2;

// Where each row's slots begin among the counted, and among the sampled.
template <MetricSource Source>
constexpr auto offsets() {
  std::array<std::size_t, kMetricList.size() + 1> at{};
  for (std::size_t i = 0; i < kMetricList.size(); ++i) {
    const MetricRow& r = kMetricList[i];
    std::size_t slots = 0;
    if (r.source == Source) slots = r.type == MetricType::histogram ? kHistogramSlots : series(r);
    at[i + 1] = at[i] + slots;
  }
  return at;
}
inline constexpr auto kCounted = offsets<MetricSource::counted>();
inline constexpr auto kSampled = offsets<MetricSource::sampled>();
inline constexpr std::size_t kCountedSlots = kCounted.back();
inline constexpr std::size_t kSampledSlots = kSampled.back();

}  // namespace metric_layout

// The counted values summed over the shards, slot by slot as laid out from
// the list (a gauge as the two's complement of its sum). Snapshots of
// several counters add up.
struct MetricSnapshot {
  std::array<uint64_t, metric_layout::kCountedSlots> slots{};
  MetricSnapshot& operator+=(const MetricSnapshot& other) noexcept {
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] += other.slots[i];
    return *this;
  }
};

// The values of the sampled rows for one scrape; a row given no value is
// left out of it.
class MetricSamples {
 public:
  MetricSamples() { values_.fill(std::numeric_limits<double>::quiet_NaN()); }
  void set(MetricId id, double value, std::size_t series = 0) noexcept {
    values_[metric_layout::kSampled[id] + series] = value;
  }
  double get(MetricId id, std::size_t series = 0) const noexcept { return values_[metric_layout::kSampled[id] + series]; }

 private:
  std::array<double, metric_layout::kSampledSlots> values_;
};

// method "GET" ... "PATCH" as they are; any other method is "other".
std::string_view method_label(std::string_view method);

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Adds delta to a counted counter's or gauge's series: the index of its
  // label's value (with two labels, first × second's count + second).
  void add(MetricId id, std::size_t series = 0, int64_t delta = 1) noexcept;
  // Counts a time in a counted histogram.
  void observe(MetricId id, std::chrono::nanoseconds d) noexcept;

  void request_done(std::string_view method, int status, std::chrono::nanoseconds duration) noexcept;
  void connection_opened() noexcept { add(kOpenConnections, 0, 1); }
  void connection_closed() noexcept { add(kOpenConnections, 0, -1); }
  void connection_refused(ConnectionRefusal reason) noexcept {
    add(kConnectionsRefused, static_cast<std::size_t>(reason));
  }
  void request_refused(RequestRefusal reason) noexcept { add(kRequestsRefused, static_cast<std::size_t>(reason)); }
  void authentication_failed(AuthRefusal reason) noexcept {
    add(kAuthFailures, static_cast<std::size_t>(reason));
  }
  void authenticated() noexcept { add(kAuthentications); }
  void extension_entered() noexcept { add(kCallsInFlight, 0, 1); }
  void extension_left() noexcept { add(kCallsInFlight, 0, -1); }
  // How long a request waited for its slot, whether it got one or not (0
  // when one was free at once).
  void queue_waited(std::chrono::nanoseconds waited) noexcept { observe(kQueueWait, waited); }

  MetricSnapshot snapshot() const;
  // Appends the exposition of a snapshot taken now, with these samples.
  void write(std::string& out, const MetricSamples& samples = {}) const;

 private:
  static constexpr MetricId kOpenConnections = metric_id("isapi_host_open_connections");
  static constexpr MetricId kAuthFailures = metric_id("isapi_host_authentication_failures_total");
  static constexpr MetricId kAuthentications = metric_id("isapi_host_authentications_total");
  static constexpr MetricId kCallsInFlight = metric_id("isapi_host_extension_calls_in_flight");
  static constexpr MetricId kConnectionsRefused = metric_id("isapi_host_connections_refused_total");
  static constexpr MetricId kRequestsRefused = metric_id("isapi_host_requests_refused_total");
  static constexpr MetricId kQueueWait = metric_id("isapi_host_extension_queue_wait_seconds");
  struct Shard;
  Shard& shard() noexcept;
  std::unique_ptr<Shard[]> shards_;
};

// The exposition of every row of the list, in its order.
void write_metrics(std::string& out, const MetricSnapshot& counted, const MetricSamples& samples);

// The media type of the exposition format.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample value as the exposition format writes it: shortest round-trip
// text, never depending on the locale; "+Inf" for infinity.
void append_sample_value(std::string& out, double v);

}  // namespace hosts::embedded
