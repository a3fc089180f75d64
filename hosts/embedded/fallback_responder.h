#pragma once
// What answers on the public listeners while no worker may serve (the
// workers crashed too often): every request gets 503 Service Unavailable
// with Retry-After and the connection is closed. Its own thread; plain
// listeners only (a TLS client waits in the queue for the next workers).
#include <memory>
#include <vector>

namespace hosts::embedded {

class FallbackResponder {
 public:
  // listeners: descriptors it accepts on (dups are taken, the originals stay).
  FallbackResponder(const std::vector<int>& listeners, unsigned retry_after_seconds);
  FallbackResponder(const FallbackResponder&) = delete;
  FallbackResponder& operator=(const FallbackResponder&) = delete;
  // Stops accepting and ends its thread; connections it holds are closed.
  ~FallbackResponder();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hosts::embedded
