#pragma once
// What every connection of one server shares.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hosts/embedded/idle_connections.h"
#include "hosts/embedded/metrics.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/worker_pool.h"

namespace hosts::ecb {
class ExtensionLibrary;
}

namespace hosts::embedded {

using ecb::ExtensionLibrary;
class AccessLog;
class CallGate;
class Session;

class Authenticator;
class ClientCa;

struct ServerState {
  const Options& options;
  ExtensionLibrary& extension;
  AccessLog& log;
  Metrics& metrics;
  WorkerPool workers;
  std::string document_root;
  std::atomic<bool> stopping{false};
  // Before a shutdown: requests are still served, but every reply closes its
  // connection, so that proxies move their traffic elsewhere.
  std::atomic<bool> draining{false};
  std::atomic<uint64_t> requests{0};  // numbers the requests in the access log
  std::atomic<bool> abort_io{false};  // grace period over: blocked reads give up
  std::atomic<std::size_t> connections{0};
  IdleConnections idle;
  // The limit of calls into the extension at once; none without
  // --max-extension-calls.
  CallGate* gate = nullptr;
  // HTTP Basic authentication of the mount; none without --basic-auth-file.
  Authenticator* auth = nullptr;
  // The CAs a trusted proxy's Client-Cert field is verified against; none
  // without --tls-client-ca.
  ClientCa* client_ca = nullptr;

  std::mutex mutex;  // guards busy and sessions
  std::condition_variable idle_cv;
  std::size_t busy = 0;  // requests between their headers and their reply
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  ServerState(const Options& o, ExtensionLibrary& e, AccessLog& l, Metrics& m)
      : options(o), extension(e), log(l), metrics(m) {}

  // Whether replies now end their connection.
  bool closing() const { return stopping || draining; }
};

}  // namespace hosts::embedded
