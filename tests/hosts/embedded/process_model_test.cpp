// The pieces of the supervised mode that need no process of their own: the
// workers' counts as they cross the channel, a worker's setup as the supervisor hands it
// over, the crash budget, and the control channel's packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "hosts/embedded/metrics.h"
#include "hosts/embedded/supervisor.h"
#include "hosts/embedded/worker_channel.h"
#include "hosts/embedded/worker_process.h"

namespace he = hosts::embedded;
using namespace std::chrono_literals;

namespace {

// Finds a metric's place in a snapshot: the layout gives the first slot of each metric, and series
// is added to it. An unknown name records a failure and yields slot 0, so the test carries on with
// a usable index.
std::size_t slot(std::string_view name, std::size_t series = 0) {
  for (std::size_t id = 0; id < he::kMetricList.size(); ++id) {
    if (he::kMetricList[id].name == name) return he::metric_layout::kCounted[id] + series;
  }
  ADD_FAILURE() << name;
  return 0;
}

TEST(WorkerCounts, CrossTheChannelWholeAndAnEndedWorkerLeavesItsCountsButNotItsGauges) {
  he::Metrics m;
  m.request_done("POST", 200, 2ms);
  m.request_done("GET", 404, 20ms);
  m.connection_opened();
  m.extension_entered();
  // Beside the snapshot go two plain numbers, a queue length of 3 and 1 log write error, both
  // checked after decoding.
  const he::WorkerCounts sent{m.snapshot(), 3, 1};
  const auto got = he::decode_counts(he::encode_counts(sent));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->counted.slots, sent.counted.slots);
  EXPECT_EQ(got->queue_length, 3);
  EXPECT_EQ(got->log_write_errors, 1);
  // Text that is one byte short must be refused, not decoded into shifted values; so must empty
  // text.
  EXPECT_FALSE(he::decode_counts(he::encode_counts(sent).substr(1)));
  EXPECT_FALSE(he::decode_counts(""));

  const auto kept = he::without_gauges(got->counted);
  EXPECT_EQ(kept.slots[slot("isapi_host_open_connections")], 0u);
  EXPECT_EQ(kept.slots[slot("isapi_host_extension_calls_in_flight")], 0u);
  // The expected slots are the received ones with just these two gauges set to zero, so a change
  // to any other slot fails too.
  EXPECT_EQ(kept.slots, [&] {
    auto s = got->counted;
    s.slots[slot("isapi_host_open_connections")] = 0;
    s.slots[slot("isapi_host_extension_calls_in_flight")] = 0;
    return s.slots;
  }());
  // Kept and live add up in the exposition as one host's would.
  he::MetricSnapshot sum = kept;
  // The kept counts and the live ones describe the same two requests. Counters therefore double,
  // POST to 2 and the durations to 4, while the open connection stays at 0 + 1 = 1.
  sum += got->counted;
  std::string text;
  he::write_metrics(text, sum, {});
  EXPECT_NE(text.find("isapi_host_http_requests_total{method=\"POST\",code=\"200\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("isapi_host_open_connections 1\n"), std::string::npos);
  EXPECT_NE(text.find("isapi_host_http_request_duration_seconds_count 4\n"), std::string::npos);
}

TEST(WorkerSetup, RoundTripsAndRefusesWhatIsNoSetup) {
  he::WorkerSetup s{3, {4, 5}, {6}, 7, 12};
  auto back = he::parse_worker_setup(he::format_worker_setup(s));
  ASSERT_TRUE(back);
  // Fields are parted by semicolons and descriptors within a list by commas. Without an admin
  // listener there is no sixth field, and admin reads back as -1.
  EXPECT_EQ(he::format_worker_setup(*back), "3;4,5;6;7;12");
  EXPECT_EQ(back->plain, (std::vector<int>{4, 5}));
  EXPECT_EQ(back->tls, std::vector<int>{6});
  EXPECT_TRUE(he::parse_worker_setup("3;;6;1;1"));  // TLS listeners only
  auto upgrade = he::parse_worker_setup("3;4;;2;0;5");  // with an admin listener
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->admin, 5);
  EXPECT_EQ(back->admin, -1);
  // Refused are too few or too many fields, a setup with no listener in either list, text that is
  // no number, an empty element after a comma, and a negative descriptor.
  for (const char* bad : {"", "3;4;;1", "3;;;1;1", "x;4;;1;1", "3;4,;;1;1", "3;4;;1;1;x", "3;4;;1;1;9;9", "3;-4;;1;1"}) {
    EXPECT_FALSE(he::parse_worker_setup(bad)) << bad;
  }
}

// Times are passed in, so nothing sleeps. At 10 s the crash at 0 s no longer counts, leaving those
// at 1 s and 10 s; the one at 10.5 s is the third within the window and gives false. A reset
// forgets them all.
TEST(CrashBudget, TheLimitthCrashWithinTheWindowStopsTheRestarts) {
  he::CrashBudget budget(3, 10s);
  const auto t0 = he::CrashBudget::Clock::now();
  EXPECT_TRUE(budget.crash(t0));
  EXPECT_TRUE(budget.crash(t0 + 1s));
  // The first has left the window: two within it.
  EXPECT_TRUE(budget.crash(t0 + 10s));
  EXPECT_FALSE(budget.crash(t0 + 10500ms));
  budget.reset();
  EXPECT_TRUE(budget.crash(t0 + 11s));
}

TEST(WorkerChannel, PacketsArriveWholeAndTheEndIsSeen) {
  auto [supervisor, worker] = he::make_worker_channel();
  // Both messages are sent before either is received, on one thread, so the channel has to hold
  // 300 KiB without a reader.
  const std::string big(300 * 1024, 'x');
  ASSERT_TRUE(he::send_worker_message(worker, he::WorkerMessage::metrics, big));
  ASSERT_TRUE(he::send_worker_message(worker, he::WorkerMessage::ready));
  auto first = he::receive_worker_message(supervisor, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, he::WorkerMessage::metrics);
  EXPECT_EQ(first->text, big);
  auto second = he::receive_worker_message(supervisor, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, he::WorkerMessage::ready);
  EXPECT_EQ(second->text, "");
  bool would_block = false;
  // No message can mean two things, and would_block tells them apart: true while the other end is
  // open but silent, false once it is closed. The second call must clear the flag left by the
  // first.
  EXPECT_FALSE(he::receive_worker_message(supervisor, false, &would_block));
  EXPECT_TRUE(would_block);
  ::close(worker);
  EXPECT_FALSE(he::receive_worker_message(supervisor, false, &would_block));
  EXPECT_FALSE(would_block);
  ::close(supervisor);
}

}  // namespace
