#pragma once
// The host's counters, gauges and the request-duration histogram, written
// out in the Prometheus text exposition format 0.0.4. Counting is a relaxed
// atomic add into one of a few cache-line-sized shards chosen per thread, so
// worker threads do not contend on one line; a scrape sums the shards.
// Label sets are fixed: a handful of methods ("other" for the rest) and the
// status codes 100-599.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hosts::embedded {

// Why the host itself refused a connection or a request.
// queue_full and queue_timeout: a request that found the queue in front of
// the extension full, or whose wait there ran out.
enum class Refusal {
  max_connections,
  header_too_large,
  body_too_large,
  header_timeout,
  body_timeout,
  queue_full,
  queue_timeout,
  send_timeout
};
inline constexpr std::size_t kRefusalCount = 8;
std::string_view refusal_label(Refusal r);

// "GET" ... "PATCH" as they are; any other method is "other".
std::string_view method_label(std::string_view method);

// Upper bounds of the duration histogram, in seconds: 100 µs to 10 s.
// The queue's wait histogram has the same bounds.
inline constexpr std::array<double, 16> kDurationBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                         0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                         1,      2.5,     5,      10};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void request_done(std::string_view method, int status, std::chrono::nanoseconds duration) noexcept;
  void connection_opened() noexcept { add_gauge(kOpenConnections, 1); }
  void connection_closed() noexcept { add_gauge(kOpenConnections, -1); }
  void connection_refused(Refusal reason) noexcept;
  void extension_entered() noexcept { add_gauge(kCallsInFlight, 1); }
  void extension_left() noexcept { add_gauge(kCallsInFlight, -1); }
  // How long a request waited for its slot, whether it got one or not (0
  // when one was free at once).
  void queue_waited(std::chrono::nanoseconds waited) noexcept;

  // Values kept elsewhere that a scrape shows beside the host's own.
  struct Extra {
    uint64_t access_log_write_errors = 0;
    std::size_t extension_queue_length = 0;  // requests waiting for a call slot
  };
  // Appends the host's metrics (without the process metrics).
  void write(std::string& out, const Extra& extra) const;

 private:
  struct Shard;
  static constexpr int kOpenConnections = 0, kCallsInFlight = 1;
  void add_gauge(int which, int64_t delta) noexcept;
  Shard& shard() noexcept;
  std::unique_ptr<Shard[]> shards_;
};

// The media type of the exposition format.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample value as the exposition format writes it: shortest round-trip
// text, never depending on the locale; "+Inf" for infinity.
void append_sample_value(std::string& out, double v);

}  // namespace hosts::embedded
