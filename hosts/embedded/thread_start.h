#pragma once
// Starting a thread the host needs. When the system cannot give one (a limit
// on threads such as a unit's TasksMax or a container's pids limit, or on
// address space for its stack), the error says which setting asked for it,
// so that the host can say so and exit instead of ending with an abort.
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace hosts::embedded {

class ThreadStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// what: "worker thread 412 of 600 (--workers)".
template <class F>
std::thread start_thread(std::string_view what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    throw ThreadStartError("cannot start " + std::string(what) + ": " + e.code().message() +
                           " (a limit on threads or address space: ulimit -u / -v, a unit's TasksMax, a "
                           "container's pids limit)");
  }
}

}  // namespace hosts::embedded
