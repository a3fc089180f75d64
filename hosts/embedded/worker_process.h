#pragma once
// A worker process of the supervised mode: started by the supervisor with
// its listening sockets and a control channel, it loads the extension and
// serves as the single-process host does, answers the supervisor's pings
// with its metrics, and drains on request (or on SIGTERM, or when the
// supervisor goes away).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/embedded/options.h"

namespace hosts::embedded {

class AccessLog;

// The access log the options name: a file, standard output, or none.
std::unique_ptr<AccessLog> open_access_log(const Options& o);

// What the supervisor hands a worker, through the environment variable
// kWorkerEnvironment: "CHANNEL;PLAIN,...;TLS,...;GENERATION;SLOT". A new
// program taking over from a supervisor (kUpgradeEnvironment) gets the same
// with its admin listener after a sixth ';' (-1: none), the channel being
// the pipe on which it says it serves.
struct WorkerSetup {
  int channel = -1;
  std::vector<int> plain, tls;
  unsigned generation = 0;
  unsigned slot = 0;
  int admin = -1;
};
inline constexpr const char* kWorkerEnvironment = "ISAPI_HOST_WORKER";
inline constexpr const char* kUpgradeEnvironment = "ISAPI_HOST_UPGRADE";

std::string format_worker_setup(const WorkerSetup& s);
// nullopt when text is not such a setup.
std::optional<WorkerSetup> parse_worker_setup(const std::string& text);

// Serves until drained; the process's exit status: 0 after a drain, 3 when
// the extension or the listeners could not be taken into service (the
// reason sent to the supervisor and written to standard error).
int run_worker(Options options, const WorkerSetup& setup);

}  // namespace hosts::embedded
