#pragma once
// The HTTP/1.1 server of isapi-host: accepts connections on the listen
// addresses, reads requests with Boost.Beast on a few I/O threads, and runs
// each request's HttpExtensionProc there when its bytes are all there, on a
// pool of worker threads when its ReadClient must wait for more of the body.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/embedded/options.h"

namespace hosts::ecb {
class ExtensionLibrary;
}

namespace hosts::embedded {

using ecb::ExtensionLibrary;
class AccessLog;
class Metrics;

class Server {
 public:
  // Binds every listen address, or takes over the inherited sockets when
  // there are any (throws std::runtime_error when one cannot be bound or
  // used). Nothing is served before start().
  Server(const Options& options, ExtensionLibrary& extension, AccessLog& log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The addresses actually bound, port 0 resolved, as "127.0.0.1:8080" or
  // "[::1]:8080": the plain ones, then the TLS ones.
  std::vector<std::string> bound_addresses() const;
  uint16_t bound_port(std::size_t index = 0) const;
  bool bound_secure(std::size_t index) const;

  // Reads the TLS certificate and key again for new connections; the reason
  // when they do not load (the pair in use stays). Nothing without TLS.
  std::optional<std::string> reload_tls();
  // On SIGHUP: reads the client CAs and the password file again; what went
  // wrong or is worth a warning, one message each.
  std::vector<std::string> reload_identity();
  // What reading the password file at start was worth a warning for.
  const std::vector<std::string>& warnings() const { return warnings_; }

  void start();

  // The counters of this server's connections and requests.
  Metrics& metrics();
  // Requests waiting for a call of the extension (--max-extension-calls).
  std::size_t queue_length() const;
  // Whether the host shed load within the last second: the queue refused a
  // request or a wait ran out, or a connection found the limit.
  bool overloaded() const;

  // From now on every reply says Connection: close; requests are still
  // served until shutdown().
  void begin_drain();
  bool draining() const;

  // Closes the listeners (with shared_listeners, leaving the connections in
  // their queues to the other processes); what is open is still served.
  void stop_accepting();
  std::size_t open_connections() const;

  // Stops accepting, closes idle connections, lets requests in flight finish
  // within the grace period, then stops every thread. Returns false when some
  // request was still inside the extension when the grace period ran out (its
  // worker is then left running and the library must stay loaded).
  bool shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> warnings_;
};

// The cores this process may run on (its CPU affinity), at least 1: what a
// host pinned with taskset really has, unlike the machine's core count.
unsigned usable_cores() noexcept;

}  // namespace hosts::embedded
