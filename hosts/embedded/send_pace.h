#pragma once
// How long the replies of one connection may wait for a client that reads
// them slowly or not at all. Only the time a write waits for room on the
// socket counts: an extension that computes between its writes is not the
// client's fault. The waits may add up to send_timeout, and to one more
// second for every min_send_rate bytes the client took once it had been
// waited for; bytes the socket took at once (its buffers) buy nothing. The
// account runs on across the replies of a connection whose client has not
// acknowledged everything sent, so that pipelined requests whose replies are
// not read fall under the same bound, and starts again once it has.
#include <chrono>
#include <cstdint>

namespace hosts::embedded {

class SendPace {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // min_send_rate 0: send_timeout is the whole allowance.
  SendPace(std::chrono::milliseconds send_timeout, uint64_t min_send_rate)
      : send_timeout_(send_timeout), min_send_rate_(min_send_rate) {}

  // The client has taken everything: a new account.
  void reset() {
    waited_ = {};
    paid_bytes_ = 0;
    waiting_begun_ = false;
  }
  // No write has waited since the last reset: a reset would change nothing.
  bool fresh() const { return !waiting_begun_; }
  // bytes went to the socket; they count once a wait has begun.
  void sent(uint64_t bytes) {
    if (waiting_begun_) paid_bytes_ += bytes;
  }
  void waited(Duration d) {
    waiting_begun_ = true;
    waited_ += d;
  }
  // What is left of the allowance; zero or less: the reply has fallen behind.
  Duration left() const;

 private:
  std::chrono::milliseconds send_timeout_;
  uint64_t min_send_rate_;
  Duration waited_{};
  uint64_t paid_bytes_ = 0;
  bool waiting_begun_ = false;
};

}  // namespace hosts::embedded
