#include "hosts/embedded/worker_process.h"

#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "hosts/ecb/extension_library.h"
#include "hosts/embedded/access_log.h"
#include "hosts/embedded/crash_note.h"
#include "hosts/embedded/metrics.h"
#include "hosts/embedded/server.h"
#include "hosts/embedded/thread_start.h"
#include "hosts/embedded/worker_channel.h"

namespace hosts::embedded {
namespace {

// How long a draining worker waits for its kept-alive connections to take
// their last reply (each says Connection: close) before the idle ones are
// closed.
constexpr auto kConnectionDrain = std::chrono::seconds(2);

std::string join(const std::vector<int>& fds) {
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

bool parse_int(std::string_view text, int& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && value >= 0;
}

bool parse_fds(std::string_view text, std::vector<int>& fds) {
  if (text.empty()) return true;
  for (;;) {
    const auto comma = text.find(',');
    int fd = 0;
    if (!parse_int(text.substr(0, comma), fd)) return false;
    fds.push_back(fd);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::unique_ptr<AccessLog> open_access_log(const Options& o) {
  if (!o.access_log) return std::make_unique<AccessLog>(-1);
  if (o.access_log_file == "-") return std::make_unique<AccessLog>(STDOUT_FILENO, o.access_log_format);
  return std::make_unique<AccessLog>(o.access_log_file, o.access_log_format);
}

std::string format_worker_setup(const WorkerSetup& s) {
  return std::to_string(s.channel) + ";" + join(s.plain) + ";" + join(s.tls) + ";" + std::to_string(s.generation) +
         ";" + std::to_string(s.slot) + (s.admin >= 0 ? ";" + std::to_string(s.admin) : "");
}

std::optional<WorkerSetup> parse_worker_setup(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  for (;;) {
    const auto semi = rest.find(';');
    parts.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  WorkerSetup s;
  int generation = 0, slot = 0;
  if (parts.size() == 6 && !parse_int(parts[5], s.admin)) return std::nullopt;
  if ((parts.size() != 5 && parts.size() != 6) || !parse_int(parts[0], s.channel) || !parse_fds(parts[1], s.plain) ||
      !parse_fds(parts[2], s.tls) || !parse_int(parts[3], generation) || !parse_int(parts[4], slot) ||
      (s.plain.empty() && s.tls.empty())) {
    return std::nullopt;
  }
  s.generation = static_cast<unsigned>(generation);
  s.slot = static_cast<unsigned>(slot);
  return s;
}

int run_worker(Options options, const WorkerSetup& setup) {
  const int channel = setup.channel;
  // Started as /proc/self/exe: its name would be "exe".
  ::prctl(PR_SET_NAME, "isapi-host", 0, 0, 0);
  auto fail = [&](const std::string& reason) {
    std::cerr << "isapi-host: worker " << setup.slot << " (pid " << ::getpid() << "): " << reason << "\n";
    std::cerr.flush();
    send_worker_message(channel, WorkerMessage::failed, reason);
    return 3;
  };

  // The supervisor decides about SIGINT, SIGHUP and SIGUSR2; SIGTERM (a
  // service manager stopping every process of the service) drains.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  options.inherited_sockets = setup.plain;
  options.inherited_tls_sockets = setup.tls;
  options.shared_listeners = true;

  std::unique_ptr<hosts::ecb::ExtensionLibrary> extension;
  try {
    extension = std::make_unique<hosts::ecb::ExtensionLibrary>(options.extension);
  } catch (const hosts::ecb::ExtensionLoadError& e) {
    return fail(e.what());
  }
  std::unique_ptr<AccessLog> log;
  std::unique_ptr<Server> server;
  try {
    log = open_access_log(options);
    server = std::make_unique<Server>(options, *extension, *log);
    // The first generation says them; its successors read the same files.
    if (setup.generation == 1 && setup.slot == 1) {
      for (const auto& warning : server->warnings()) std::cerr << "isapi-host: warning: " << warning << "\n";
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  install_crash_notes(channel);
  try {
    server->start();
  } catch (const ThreadStartError& e) {
    // Some threads run already: no orderly stop of them is owed to anyone.
    std::_Exit(fail(e.what()));
  }
  send_worker_message(channel, WorkerMessage::ready);

  // The process metrics are the supervisor's own.
  auto metrics_text = [&] {
    return encode_counts(WorkerCounts{server->metrics().snapshot(), static_cast<double>(server->queue_length()),
                                      static_cast<double>(log->write_errors())});
  };

  // Serves until told to drain.
  for (bool draining = false; !draining;) {
    pollfd fds[2] = {{channel, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, signal_fd >= 0 ? 2 : 1, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info && info.ssi_signo == SIGTERM) draining = true;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto message = receive_worker_message(channel, false);
      if (!message) {
        bool would_block = false;
        if (!receive_worker_message(channel, false, &would_block) && !would_block) draining = true;
        continue;
      }
      switch (message->kind) {
        case WorkerMessage::ping:
          send_worker_message(channel, WorkerMessage::metrics, metrics_text());
          break;
        case WorkerMessage::closing:
          server->begin_drain();
          break;
        case WorkerMessage::drain:
          draining = true;
          break;
        default:
          break;
      }
    }
  }

  // Replies say Connection: close from now on, and the listeners go: each
  // kept-alive connection ends after its next reply, without being closed
  // under a client that may be sending.
  server->begin_drain();
  server->stop_accepting();
  const auto until = std::chrono::steady_clock::now() + kConnectionDrain;
  while (server->open_connections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool drained = server->shutdown();
  // The last counts, for the sums the supervisor keeps.
  send_worker_message(channel, WorkerMessage::metrics, metrics_text());
  if (!drained) {
    extension->terminate();
    log->flush();
    std::cerr << "isapi-host: worker " << setup.slot << " (pid " << ::getpid()
              << "): requests still running after the grace period; exiting without unloading\n";
    std::cerr.flush();
    std::_Exit(1);
  }
  server.reset();
  extension->terminate();
  extension.reset();
  return 0;
}

}  // namespace hosts::embedded
