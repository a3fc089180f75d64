/*
 * Gathers readings taken at the moment of the call into a local sample set, which the server's
 * metrics then turn into text.
 */
#include "hosts/embedded/scrape.h"

#include "hosts/embedded/metrics.h"
#include "hosts/embedded/process_metrics.h"

namespace hosts::embedded {

std::string scrape_metrics(Server& server, const AccessLog& log) {
  MetricSamples samples;
  // Reads 0 also when max_extension_calls is 0, since no gate exists then.
  samples.set(metric_id("isapi_host_extension_queue_length"), static_cast<double>(server.queue_length()));
  samples.set(metric_id("isapi_host_access_log_write_errors_total"), static_cast<double>(log.write_errors()));
  samples.set(metric_id("isapi_host_access_log_lines_dropped_total"), static_cast<double>(log.dropped_lines()));
  // Without process statistics the reply still goes out, lacking only these samples.
  if (auto p = read_process_stats()) sample_process_metrics(samples, *p);
  std::string text;
  server.metrics().write(text, samples);
  return text;
}

}  // namespace hosts::embedded
