#pragma once
// What GET /metrics on the admin listener answers.
#include <string>

#include "hosts/embedded/access_log.h"
#include "hosts/embedded/server.h"

namespace hosts::embedded {

// The host's counters, and the values sampled now: the queue in front of
// the extension, the access log's errors, the process from /proc.
std::string scrape_metrics(Server& server, const AccessLog& log);

}  // namespace hosts::embedded
