#pragma once
// The control channel between the supervisor and one worker process: a
// SOCK_SEQPACKET socket pair, one message a packet, a kind byte and a text.
//   supervisor -> worker   ping (answer with the metrics), closing (replies
//                          say Connection: close from now on), drain (stop
//                          accepting, finish and exit)
//   worker -> supervisor   ready (serving), metrics (its counts),
//                          failed (the extension did not load: the reason),
//                          serving (the request line of a call that faulted)
// A worker whose channel reaches its end (the supervisor is gone) drains.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hosts/embedded/metrics.h"

namespace hosts::embedded {

enum class WorkerMessage : char {
  ping = 'P',
  closing = 'C',
  drain = 'D',
  ready = 'R',
  metrics = 'M',
  failed = 'E',
  serving = 'S',
};

// What a metrics packet holds: the worker's counted values, laid out as
// the supervisor's own (the same program), and its sampled ones.
struct WorkerCounts {
  MetricSnapshot counted;
  double queue_length = 0;
  double log_write_errors = 0;
};
std::string encode_counts(const WorkerCounts& c);
// nullopt when text is not of that size.
std::optional<WorkerCounts> decode_counts(std::string_view text);

// What an ended worker leaves to the sums: its counters and histograms, not
// its gauges.
MetricSnapshot without_gauges(MetricSnapshot s);

inline constexpr std::size_t kWorkerMessageMax = 1 << 20;
static_assert(sizeof(WorkerCounts) < kWorkerMessageMax);

// A connected pair, both ends close-on-exec: first for the supervisor,
// second for the worker. Throws std::system_error.
std::pair<int, int> make_worker_channel();

// False when the packet could not be sent whole (peer gone, buffer full).
bool send_worker_message(int fd, WorkerMessage kind, std::string_view text = {});

struct ReceivedMessage {
  WorkerMessage kind;
  std::string text;
};
// One packet; nullopt at the end of the channel or on an error. With
// wait false, nullopt also when no packet is there (would_block set).
std::optional<ReceivedMessage> receive_worker_message(int fd, bool wait, bool* would_block = nullptr);

}  // namespace hosts::embedded
