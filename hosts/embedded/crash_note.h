#pragma once
// What a worker process was serving when it faulted: each call of the
// extension notes its request line for its thread, and a fatal signal
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) sends the faulting thread's
// note to the supervisor before the process ends by that signal. Nothing is
// noted until install_crash_notes, so a host in one process does no more
// than test one flag per call.
#include <string_view>

namespace hosts::embedded {

// From now on fatal signals send the note over the worker channel fd.
void install_crash_notes(int channel);

// Notes "METHOD TARGET PROTOCOL" for this thread while it lives.
class CallNote {
 public:
  CallNote(std::string_view method, std::string_view target, std::string_view protocol) noexcept;
  ~CallNote();
  CallNote(const CallNote&) = delete;
  CallNote& operator=(const CallNote&) = delete;

 private:
  bool noted_ = false;
};

}  // namespace hosts::embedded
