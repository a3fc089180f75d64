// isapi-host: serves one ISAPI-style extension library over HTTP/1.1.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "hosts/ecb/extension_library.h"
#include "hosts/embedded/access_log.h"
#include "hosts/embedded/admin_server.h"
#include "hosts/embedded/config_check.h"
#include "hosts/embedded/health_check.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/scrape.h"
#include "hosts/embedded/server.h"
#include "hosts/embedded/supervisor.h"
#include "hosts/embedded/systemd.h"
#include "hosts/embedded/thread_start.h"
#include "hosts/embedded/worker_process.h"

namespace he = hosts::embedded;

namespace {

// What SIGHUP does: the access log file is reopened (for logrotate), the
// TLS certificate and key are read again (for a renewed certificate), and
// so are the client CAs, the CRL and the password file.
void hang_up(he::AccessLog& log, he::Server& server) {
  if (auto error = log.reopen()) std::cerr << "isapi-host: SIGHUP: access log: " << *error << "\n";
  if (auto error = server.reload_tls()) {
    std::cerr << "isapi-host: SIGHUP: " << *error << "; the certificate in use stays\n";
  }
  for (const auto& message : server.reload_identity()) std::cerr << "isapi-host: SIGHUP: " << message << "\n";
  std::cerr.flush();
}

// Waits for SIGINT or SIGTERM, answering each SIGHUP on the way; with a
// timeout, returns 0 when it passes first.
int wait_for_stop(const sigset_t& signals, he::AccessLog& log, he::Server& server,
                  std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int sig = 0;
    if (!timeout) {
      if (sigwait(&signals, &sig) != 0) continue;
    } else {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return 0;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      sig = sigtimedwait(&signals, nullptr, &ts);
      if (sig < 0) continue;  // timed out (checked above) or interrupted
    }
    if (sig == SIGHUP) {
      hang_up(log, server);
      continue;
    }
    return sig;
  }
}

}  // namespace

int main(int argc, char** argv) {
  he::Options options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    options = he::parse_options(args, he::default_config_file);
  } catch (const he::UsageError& e) {
    std::cerr << "isapi-host: " << e.what() << "\n";
    // The configuration test's answer is 0 or 1.
    const bool checking = std::find(args.begin(), args.end(), "-t") != args.end() ||
                          std::find(args.begin(), args.end(), "--check-config") != args.end();
    return checking ? 1 : 2;
  }
  if (options.help) {
    std::cout << he::usage_text();
    return 0;
  }
  if (options.version) {
    std::cout << he::version_text();
    return 0;
  }
  if (!options.health_check.empty()) return he::run_health_check(options.health_check, std::chrono::seconds(5), std::cerr);

  if (std::getenv(he::kCheckExtensionEnvironment) != nullptr) return he::check_extension(options);
  if (options.check_config) return he::check_config(options, args);

  // A worker process of the supervised mode reads the same settings and
  // takes its sockets from the supervisor.
  std::optional<he::WorkerSetup> worker;
  if (const char* setup = std::getenv(he::kWorkerEnvironment)) {
    worker = he::parse_worker_setup(setup);
    ::unsetenv(he::kWorkerEnvironment);
    if (!worker) {
      std::cerr << "isapi-host: " << he::kWorkerEnvironment << " is not a worker's setup\n";
      return 2;
    }
  }

  // Every worker thread that ever serves a request would otherwise get a
  // malloc arena of its own, and the resident size would creep up with the
  // number of workers that took a turn. One arena per usable core keeps it
  // flat; an explicit MALLOC_ARENA_MAX in the environment still wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, static_cast<int>(he::usable_cores()));

  // SIGINT, SIGTERM and SIGHUP are taken by sigwait below, in this thread
  // only: every thread started from here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // Sockets from the service manager take the place of --listen.
    options.inherited_sockets = he::take_activation_sockets();
  } catch (const std::exception& e) {
    std::cerr << "isapi-host: " << e.what() << "\n";
    return 1;
  }

  if (worker) return he::run_worker(options, *worker);
  // A new program started by a supervisor's SIGUSR2 takes its sockets.
  if (const char* text = std::getenv(he::kUpgradeEnvironment)) {
    auto handed_over = he::parse_worker_setup(text);
    ::unsetenv(he::kUpgradeEnvironment);
    if (!handed_over || options.processes == 0) {
      std::cerr << "isapi-host: " << (handed_over ? "taking over a supervisor's sockets needs --processes"
                                                  : std::string(he::kUpgradeEnvironment) + " is not a handover")
                << "\n";
      return 1;
    }
    return he::run_supervisor(options, args, he::default_config_file, &*handed_over);
  }
  if (options.processes > 0) return he::run_supervisor(options, args, he::default_config_file);

  std::unique_ptr<hosts::ecb::ExtensionLibrary> extension;
  try {
    extension = std::make_unique<hosts::ecb::ExtensionLibrary>(options.extension);
  } catch (const hosts::ecb::ExtensionLoadError& e) {
    std::cerr << "isapi-host: " << e.what() << "\n";
    return 1;
  }

  std::unique_ptr<he::AccessLog> log;
  std::unique_ptr<he::Server> server;
  std::unique_ptr<he::AdminServer> admin;
  try {
    log = he::open_access_log(options);
    server = std::make_unique<he::Server>(options, *extension, *log);
    for (const auto& warning : server->warnings()) std::cerr << "isapi-host: warning: " << warning << "\n";
    if (options.admin_listen) {
      he::Server& s = *server;
      he::AccessLog& l = *log;
      admin = std::make_unique<he::AdminServer>(
          *options.admin_listen,
          he::AdminHandlers{[&s, &l] { return he::scrape_metrics(s, l); },
                            // The extension is loaded before anything listens.
                            [&s] { return !s.draining(); }, [&s] { return s.overloaded(); }});
    }
  } catch (const std::exception& e) {
    std::cerr << "isapi-host: " << e.what() << "\n";
    return 1;
  }
  try {
    server->start();
    if (admin) admin->start();
  } catch (const he::ThreadStartError& e) {
    // Some threads run already, and nothing was served: no orderly stop is
    // owed to anyone.
    std::cerr << "isapi-host: " << e.what() << "\n";
    std::cerr.flush();
    std::_Exit(1);
  }
  if (!options.config.empty()) std::cerr << "isapi-host: settings read from " << options.config << "\n";
  std::string status = "STATUS=serving";
  const auto addresses = server->bound_addresses();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string url = (server->bound_secure(i) ? "https://" : "http://") + addresses[i] + options.mount;
    std::cerr << "isapi-host: listening on " << url << (options.mount == "/" ? "" : "/") << "\n";
    status += " " + url;
  }
  if (admin) std::cerr << "isapi-host: admin listening on http://" << admin->bound_address() << "/metrics\n";
  std::cerr.flush();
  he::notify_service_manager("READY=1\n" + status);

  int sig = wait_for_stop(signals, *log, *server, std::nullopt);
  const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
  he::notify_service_manager("STOPPING=1\nSTATUS=stopping");
  if (options.drain_delay.count() > 0) {
    // Readiness turns false at once; requests go on being served, each reply
    // closing its connection, so that proxies take their traffic elsewhere.
    server->begin_drain();
    std::cerr << "isapi-host: " << name << ": draining for " << options.drain_delay.count() / 1000.0 << " s\n";
    if (wait_for_stop(signals, *log, *server, options.drain_delay) != 0) {
      std::cerr << "isapi-host: a second signal ends the drain\n";
    }
  }
  std::cerr << "isapi-host: " << name << ": finishing the requests in flight\n";
  const bool drained = server->shutdown();
  if (!drained) {
    // A request is still inside the extension: unloading it now would pull
    // its code away from under the running thread.
    if (admin) admin->stop();
    extension->terminate();
    log->flush();
    std::cerr << "isapi-host: requests still running after the grace period; exiting without unloading\n";
    std::_Exit(1);
  }
  if (admin) admin->stop();
  admin.reset();
  server.reset();
  extension->terminate();
  extension.reset();
  std::cerr << "isapi-host: stopped\n";
  return 0;
}
