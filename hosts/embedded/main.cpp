// isapi-host: serves one ISAPI-style extension library over HTTP/1.1.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "hosts/ecb/extension_library.h"
#include "hosts/embedded/access_log.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/server.h"

namespace he = hosts::embedded;

int main(int argc, char** argv) {
  he::Options options;
  try {
    options = he::parse_options(std::vector<std::string>(argv + 1, argv + argc), he::default_config_file);
  } catch (const he::UsageError& e) {
    std::cerr << "isapi-host: " << e.what() << "\n";
    return 2;
  }
  if (options.help) {
    std::cout << he::usage_text();
    return 0;
  }
  if (options.version) {
    std::cout << he::version_text();
    return 0;
  }

  // Every worker thread that ever serves a request would otherwise get a
  // malloc arena of its own, and the resident size would creep up with the
  // number of workers that took a turn. One arena per usable core keeps it
  // flat; an explicit MALLOC_ARENA_MAX in the environment still wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, static_cast<int>(he::usable_cores()));

  // SIGINT and SIGTERM are taken by sigwait below, in this thread only: every
  // thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<hosts::ecb::ExtensionLibrary> extension;
  try {
    extension = std::make_unique<hosts::ecb::ExtensionLibrary>(options.extension);
  } catch (const hosts::ecb::ExtensionLoadError& e) {
    std::cerr << "isapi-host: " << e.what() << "\n";
    return 1;
  }

  he::AccessLog log(options.access_log ? STDOUT_FILENO : -1);
  std::unique_ptr<he::Server> server;
  try {
    server = std::make_unique<he::Server>(options, *extension, log);
  } catch (const std::exception& e) {
    std::cerr << "isapi-host: " << e.what() << "\n";
    return 1;
  }
  server->start();
  if (!options.config.empty()) std::cerr << "isapi-host: settings read from " << options.config << "\n";
  for (const auto& addr : server->bound_addresses()) {
    std::cerr << "isapi-host: listening on http://" << addr << options.mount << (options.mount == "/" ? "" : "/")
              << "\n";
  }
  std::cerr.flush();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cerr << "isapi-host: " << (sig == SIGINT ? "SIGINT" : "SIGTERM")
            << ": finishing the requests in flight\n";
  const bool drained = server->shutdown();
  if (!drained) {
    // A request is still inside the extension: unloading it now would pull
    // its code away from under the running thread.
    extension->terminate();
    log.flush();
    std::cerr << "isapi-host: requests still running after the grace period; exiting without unloading\n";
    std::_Exit(1);
  }
  server.reset();
  extension->terminate();
  extension.reset();
  std::cerr << "isapi-host: stopped\n";
  return 0;
}
