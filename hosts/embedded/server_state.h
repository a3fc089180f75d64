#pragma once
// What every connection of one server shares.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hosts/embedded/options.h"
#include "hosts/embedded/worker_pool.h"

namespace hosts::ecb {
class ExtensionLibrary;
}

namespace hosts::embedded {

using ecb::ExtensionLibrary;
class AccessLog;
class Session;

struct ServerState {
  const Options& options;
  ExtensionLibrary& extension;
  AccessLog& log;
  WorkerPool workers;
  std::string document_root;
  std::atomic<bool> stopping{false};
  std::atomic<bool> abort_io{false};  // grace period over: blocked reads give up
  std::atomic<std::size_t> connections{0};

  std::mutex mutex;  // guards busy and sessions
  std::condition_variable idle_cv;
  std::size_t busy = 0;  // requests between their headers and their reply
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  ServerState(const Options& o, ExtensionLibrary& e, AccessLog& l) : options(o), extension(e), log(l) {}
};

}  // namespace hosts::embedded
