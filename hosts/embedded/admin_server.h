#pragma once
// The admin listener: a small HTTP/1.1 server on its own address and thread,
// apart from the public listeners, answering
//   GET /metrics  the Prometheus text exposition
//   GET /healthz  200 while the process serves
//   GET /readyz   200 when ready for traffic ("overloaded" in the body while
//                 the host sheds calls), 503 otherwise
// It holds few connections and bounds their headers and time, since a busy
// or hostile scraper must not reach the public side.
#include <functional>
#include <memory>
#include <string>

#include "hosts/embedded/options.h"

namespace hosts::embedded {

struct AdminHandlers {
  std::function<std::string()> metrics;  // the exposition text
  std::function<bool()> ready;
  // Whether the host is shedding calls; none: never. An overloaded host
  // stays ready: taking it out would only move its load onto the others.
  std::function<bool()> overloaded{};
};

class AdminServer {
 public:
  // Binds (throws std::runtime_error when it cannot); serves after start().
  AdminServer(const ListenAddress& address, AdminHandlers handlers);
  // Takes over a listening socket bound elsewhere (by the program that
  // handed it over); throws std::runtime_error when it is none.
  AdminServer(int listening_fd, AdminHandlers handlers);
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;
  ~AdminServer();

  std::string bound_address() const;  // "127.0.0.1:9100", "[::1]:9100"
  uint16_t bound_port() const;
  // The listening socket, for handing it over to a new program.
  int listening_descriptor();

  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hosts::embedded
