#include "hosts/embedded/crash_note.h"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "hosts/embedded/worker_channel.h"

namespace hosts::embedded {
namespace {

constexpr std::size_t kNoteMax = 512;

std::atomic<bool> noting{false};
int note_channel = -1;
// The kind byte, then the request line; its length 0 when no call is noted.
thread_local char note[1 + kNoteMax];
thread_local std::size_t note_length = 0;

void on_fatal_signal(int sig) {
  // Only what is safe in a signal handler: one send, then the signal again
  // with its default action, which ends the process when the handler returns.
  if (note_length > 0) {
    note[0] = static_cast<char>(WorkerMessage::serving);
    ::send(note_channel, note, 1 + note_length, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_crash_notes(int channel) {
  note_channel = channel;
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
  noting = true;
}

CallNote::CallNote(std::string_view method, std::string_view target, std::string_view protocol) noexcept {
  if (!noting.load(std::memory_order_relaxed)) return;
  std::size_t n = 0;
  for (std::string_view part : {method, std::string_view(" "), target, std::string_view(" "), protocol}) {
    const std::size_t take = std::min(part.size(), kNoteMax - n);
    std::memcpy(note + 1 + n, part.data(), take);
    n += take;
  }
  note_length = n;
  noted_ = true;
}

CallNote::~CallNote() {
  if (noted_) note_length = 0;
}

}  // namespace hosts::embedded
