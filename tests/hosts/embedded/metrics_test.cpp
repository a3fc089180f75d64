// The host's metrics: what a scrape shows after known traffic and before any,
// counting from many threads at once, the list against docs/operations.md,
// and the process metrics read from /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/embedded/metrics.h"
#include "hosts/embedded/process_metrics.h"

namespace he = hosts::embedded;
using namespace std::chrono_literals;

namespace {

// The samples of an exposition text: "name{labels}" -> value text. Also
// checks the shape every line must have.
std::map<std::string, std::string> samples(const std::string& text) {
  // Keyed by name and labels together, so each series is one entry and its value stays text, which
  // lets the tests check the exact formatting.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_FALSE(line.empty());
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
    // The last blank separates the value, since a label value may contain blanks itself.
    auto space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    // emplace reports false for a key already there, so a series written twice fails the test
    // instead of being overwritten.
    EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
  }
  return out;
}

// Counts a small known load, writes it once and compares selected series with values worked out by
// hand.
TEST(Metrics, AScrapeShowsWhatWasCounted) {
  he::Metrics m;
  m.request_done("POST", 200, 50us);     // <= 50 µs
  m.request_done("POST", 200, 100us);    // a bound belongs to its bucket
  m.request_done("POST", 500, 3ms);      // <= 5 ms
  m.request_done("GET", 404, 20s);       // above the last bound
  m.request_done("BREW", 200, 1ms);      // an unknown method is "other"
  m.request_done("GET", 999, 1ms);       // a code out of range is "other"
  // Gauges go both ways: two opened and one closed leave 1 open, and a call entered but not left
  // stays in flight.
  m.connection_opened();
  m.connection_opened();
  m.connection_closed();
  m.extension_entered();
  m.connection_refused(he::ConnectionRefusal::max_connections);
  m.request_refused(he::RequestRefusal::header_too_large);
  m.request_refused(he::RequestRefusal::header_too_large);
  m.request_refused(he::RequestRefusal::queue_timeout);
  // A wait of zero is still observed: it counts in the lowest buckets and in the total of 2, and
  // adds nothing to the sum of 0.3.
  m.queue_waited(0us);    // a call slot was free
  m.queue_waited(300ms);  // waited, whatever came of it
  // Values the counters do not hold are passed in at the time of the scrape.
  he::MetricSamples sampled;
  sampled.set(he::metric_id("isapi_host_access_log_write_errors_total"), 7);
  sampled.set(he::metric_id("isapi_host_extension_queue_length"), 3);
  std::string text;
  m.write(text, sampled);
  auto s = samples(text);
  // Buckets are cumulative. Of the six requests, 50 µs and 100 µs make 2 at 0.0001, the two of 1
  // ms make 4 at 0.001, 3 ms makes 5 at 0.005, and 20 s appears only in +Inf. The sum is 0.00005 +
  // 0.0001 + 0.003 + 20 + 0.001 + 0.001 = 20.00515.
  const std::map<std::string, std::string> expected{
      {"isapi_host_http_requests_total{method=\"POST\",code=\"200\"}", "2"},
      {"isapi_host_http_requests_total{method=\"POST\",code=\"500\"}", "1"},
      {"isapi_host_http_requests_total{method=\"GET\",code=\"404\"}", "1"},
      {"isapi_host_http_requests_total{method=\"GET\",code=\"other\"}", "1"},
      {"isapi_host_http_requests_total{method=\"other\",code=\"200\"}", "1"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"0.00001\"}", "0"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"0.000025\"}", "0"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"0.00005\"}", "1"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"0.0001\"}", "2"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"0.001\"}", "4"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"0.0025\"}", "4"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"0.005\"}", "5"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"10\"}", "5"},
      {"isapi_host_http_request_duration_seconds_bucket{le=\"+Inf\"}", "6"},
      {"isapi_host_http_request_duration_seconds_count", "6"},
      {"isapi_host_http_request_duration_seconds_sum", "20.00515"},
      {"isapi_host_open_connections", "1"},
      {"isapi_host_extension_calls_in_flight", "1"},
      {"isapi_host_connections_refused_total{reason=\"max_connections\"}", "1"},
      {"isapi_host_connections_refused_total{reason=\"handshake_timeout\"}", "0"},
      {"isapi_host_requests_refused_total{reason=\"header_too_large\"}", "2"},
      {"isapi_host_requests_refused_total{reason=\"body_too_large\"}", "0"},
      {"isapi_host_requests_refused_total{reason=\"queue_full\"}", "0"},
      {"isapi_host_requests_refused_total{reason=\"queue_timeout\"}", "1"},
      {"isapi_host_extension_queue_length", "3"},
      {"isapi_host_extension_queue_wait_seconds_bucket{le=\"0.0001\"}", "1"},
      {"isapi_host_extension_queue_wait_seconds_bucket{le=\"0.25\"}", "1"},
      {"isapi_host_extension_queue_wait_seconds_bucket{le=\"0.5\"}", "2"},
      {"isapi_host_extension_queue_wait_seconds_count", "2"},
      {"isapi_host_extension_queue_wait_seconds_sum", "0.3"},
      {"isapi_host_access_log_write_errors_total", "7"},
      {"isapi_host_build_info{version=\"" + std::string(he::kHostVersion) + "\"}", "1"},
      // A dashboard's series exist at 0: every method with its statuses.
      {"isapi_host_http_requests_total{method=\"PUT\",code=\"503\"}", "0"},
      {"isapi_host_http_requests_total{method=\"other\",code=\"401\"}", "0"},
  };
  // A series missing from the scrape reads as an empty string here, which equals none of the
  // expected values and so fails.
  for (const auto& [name, value] : expected) EXPECT_EQ(s[name], value) << name;
  // Other label sets appear once used: 8 methods with 13 statuses each, and
  // GET with code "other".
  std::size_t request_series = 0;
  for (const auto& [name, value] : s) request_series += name.rfind("isapi_host_http_requests_total{", 0) == 0;
  // BREW adds no series, because its "other" with 200 is among the 104 that exist from the start;
  // only GET with code "other" is new, which makes 105.
  EXPECT_EQ(request_series, 8u * 13u + 1u);
  EXPECT_FALSE(s.count("isapi_host_http_requests_total{method=\"GET\",code=\"418\"}"));
  EXPECT_EQ(text.find("# TYPE isapi_host_http_request_duration_seconds histogram\n") != std::string::npos, true);
  EXPECT_EQ(text.find("# TYPE isapi_host_extension_queue_wait_seconds histogram\n") != std::string::npos, true);
  // The text format wants its last line ended as well.
  EXPECT_EQ(text.back(), '\n');
}

// Each thread makes balanced pairs of calls, so whatever the interleaving the gauges have to
// return to 0 and the counters to reach 12 * 20000 = 240000. A lost update would show as a
// difference.
TEST(Metrics, CountsFromManyThreadsAddUp) {
  he::Metrics m;
  constexpr int kThreads = 12, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        m.connection_opened();
        m.extension_entered();
        m.request_done("POST", 200, 1us);
        m.extension_left();
        m.connection_closed();
      }
    });
  }
  // Scrapes while the counting goes on must not disturb it.
  for (int i = 0; i < 20; ++i) {
    // These texts are not checked, since their numbers depend on timing; the final scrape shows
    // whether they did harm.
    std::string text;
    m.write(text, {});
  }
  // Only after the join is the counting complete, so the totals are read from a scrape made after
  // it.
  for (auto& t : threads) t.join();
  std::string text;
  m.write(text, {});
  auto s = samples(text);
  EXPECT_EQ(s["isapi_host_http_requests_total{method=\"POST\",code=\"200\"}"], std::to_string(kThreads * kEach));
  EXPECT_EQ(s["isapi_host_http_request_duration_seconds_count"], std::to_string(kThreads * kEach));
  EXPECT_EQ(s["isapi_host_open_connections"], "0");
  EXPECT_EQ(s["isapi_host_extension_calls_in_flight"], "0");
}

// A counter that first appears with its first event hides that event from rate queries, so the
// label sets a dashboard uses have to be present at 0. The loops go through the label lists of the
// header, so a label added there is covered too.
TEST(Metrics, BeforeAnyTrafficTheDashboardsSeriesAreAtZero) {
  he::Metrics m;
  std::string text;
  m.write(text);
  auto s = samples(text);
  for (std::string_view method : he::kMethodLabels) {
    for (int code : he::kDashboardStatuses) {
      const std::string name = "isapi_host_http_requests_total{method=\"" + std::string(method) + "\",code=\"" +
                               std::to_string(code) + "\"}";
      EXPECT_EQ(s[name], "0") << name;
    }
  }
  for (std::string_view reason : he::kConnectionRefusalLabels) {
    EXPECT_EQ(s["isapi_host_connections_refused_total{reason=\"" + std::string(reason) + "\"}"], "0") << reason;
  }
  for (std::string_view reason : he::kRequestRefusalLabels) {
    EXPECT_EQ(s["isapi_host_requests_refused_total{reason=\"" + std::string(reason) + "\"}"], "0") << reason;
  }
  EXPECT_EQ(s["isapi_host_http_request_duration_seconds_bucket{le=\"+Inf\"}"], "0");
  // Sampled metrics without a value are left out, header and all.
  EXPECT_EQ(text.find("isapi_host_extension_queue_length"), std::string::npos);
  // Process metrics are sampled as well, so without samples none of them may appear.
  EXPECT_EQ(text.find("process_"), std::string::npos);
}

TEST(Metrics, EveryBoundsLabelIsItsBound) {
  // The le text is written by hand beside the nanoseconds it stands for.
  for (const auto& b : he::kDurationBuckets) {
    // Adding 0.5 rounds to the nearest integer: "0.000025" times 1e9 may come out just under
    // 25000, which the cast alone would cut to 24999.
    EXPECT_EQ(static_cast<int64_t>(std::stod(std::string(b.le)) * 1e9 + 0.5), b.ns) << b.le;
    // Labels are compared as text by whoever queries them, so they are kept in plain decimal
    // notation.
    EXPECT_EQ(b.le.find('e'), std::string_view::npos) << b.le;
  }
  // The range runs from 10 µs to 10 s; anything slower is counted only in +Inf.
  EXPECT_EQ(he::kDurationBuckets.front().ns, 10'000);
  EXPECT_EQ(he::kDurationBuckets.back().ns, 10'000'000'000);
}

TEST(Metrics, DocsOperationsDescribesEveryMetric) {
  std::ifstream in(std::string(TARVEL_SOURCE_DIR) + "/docs/operations.md");
  // Without the file the loop would report each metric as missing, so the test stops here with the
  // real reason.
  ASSERT_TRUE(in);
  const std::string docs{std::istreambuf_iterator<char>(in), {}};
  for (const auto& row : he::kMetricList) {
    // Only the opening backtick is part of the search, so a name followed by its labels inside the
    // backticks is found too.
    EXPECT_NE(docs.find("`" + std::string(row.name)), std::string::npos)
        << row.name << " is missing from docs/operations.md";
  }
}

TEST(Metrics, SampleValuesNeverFollowTheLocale) {
  struct Case {
    double v;
    const char* text;
  };
  // 16777216 is there because a default of six significant digits would print 1.67772e+07 and lose
  // the exact value; infinity has to be spelled +Inf, as in the exposition format.
  for (auto [v, text] : {Case{0.25, "0.25"}, Case{2.5, "2.5"}, Case{10, "10"}, Case{1e21, "1e+21"},
                         Case{1.0 / 0.0, "+Inf"}, Case{16777216, "16777216"}}) {
    std::string out;
    he::append_sample_value(out, v);
    EXPECT_EQ(out, text);
  }
}

TEST(ProcessMetrics, ReadsTheFieldsAfterTheCommandName) {
  // A command name with blanks and a ')' must not shift the fields.
  const std::string stat =
      "4242 (isapi host) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 66 0 "
      "12345 1073741824 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  // The fields are counted from the last ')'. With 100 ticks a second, the 250 user and 50 system
  // ticks give 3.0 s of CPU time, and the start at tick 12345 is 123.45 s after the boot time
  // passed in. The 2048 resident pages are multiplied by the page size of 4096.
  auto s = he::parse_proc_stat(stat, 1'700'000'000, 100, 4096);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->cpu_seconds, 3.0);
  EXPECT_DOUBLE_EQ(s->start_time_seconds, 1'700'000'123.45);
  EXPECT_EQ(s->virtual_bytes, 1073741824u);
  EXPECT_EQ(s->resident_bytes, 2048u * 4096u);
  // A line that ends before the needed fields, or has no ')' to count from, gives no result rather
  // than partial numbers.
  EXPECT_FALSE(he::parse_proc_stat("4242 (short) S 1 2 3", 0, 100, 4096));
  EXPECT_FALSE(he::parse_proc_stat("no parenthesis", 0, 100, 4096));
}

// Real values vary from run to run, so only wide bounds are checked: over 1 MiB resident, at least
// the three standard descriptors open, and a start within the last hour.
TEST(ProcessMetrics, ThisProcessLooksAlive) {
  auto s = he::read_process_stats();
  ASSERT_TRUE(s);
  EXPECT_GT(s->resident_bytes, 1u << 20);
  EXPECT_GE(s->open_fds, 3u);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of slack, because the start time is put together from a boot time and clock ticks
  // and may be rounded past now.
  EXPECT_LE(s->start_time_seconds, now + 1);
  EXPECT_GT(s->start_time_seconds, now - 3600);
  he::MetricSamples sampled;
  he::sample_process_metrics(sampled, *s);
  std::string text;
  // The counts are left at their defaults; only the sampled process values matter here.
  he::write_metrics(text, {}, sampled);
  auto m = samples(text);
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                           "process_start_time_seconds", "process_max_fds", "process_virtual_memory_bytes"}) {
    EXPECT_TRUE(m.count(name)) << name;
  }
}

}  // namespace
