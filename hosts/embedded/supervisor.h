#pragma once
// The supervised mode of isapi-host (--processes N): this process holds the
// listening sockets and the admin listener and runs N worker processes that
// accept on those sockets, each with the extension loaded. A worker that
// ends unexpectedly is replaced at once (the connections waiting in the
// queues are taken by the others or by its replacement); one that hangs or
// passes a recycling bound is replaced, its replacement serving first;
// SIGHUP starts a new generation of workers with the settings and the
// extension read anew, and the old one drains once the new one serves.
// SIGUSR2 starts the program file anew as a new supervisor with the
// sockets handed over; once its workers serve, this one drains and exits.
#include <string>
#include <vector>

#include "hosts/embedded/options.h"

namespace hosts::embedded {

struct WorkerSetup;

// args: the command line without the program name, read again on SIGHUP
// with default_config. taking_over: the sockets handed over by the
// supervisor this program replaces (SIGUSR2), null at a plain start.
// Returns the exit status.
int run_supervisor(Options options, const std::vector<std::string>& args, const std::string& default_config,
                   const WorkerSetup* taking_over = nullptr);

// How many crashes within a window stop the restarts.
class CrashBudget {
 public:
  using Clock = std::chrono::steady_clock;
  CrashBudget(unsigned limit, std::chrono::milliseconds window) : limit_(limit), window_(window) {}
  // Records a crash at now; false when it is the limit-th within the window.
  bool crash(Clock::time_point now);
  void reset() { times_.clear(); }

 private:
  unsigned limit_;
  std::chrono::milliseconds window_;
  std::vector<Clock::time_point> times_;
};

}  // namespace hosts::embedded
