/*
 * Works out the waiting time left: 3000 paid bytes at 1500 a second add 2 s to send_timeout_.
 */
#include "hosts/embedded/send_pace.h"

namespace hosts::embedded {

SendPace::Duration SendPace::left() const {
  Duration allowance = send_timeout_;
  if (min_send_rate_ > 0) {
    allowance += std::chrono::duration_cast<Duration>(
        std::chrono::milliseconds(paid_bytes_ * 1000 / min_send_rate_));
  }
  return allowance - waited_;
}

}  // namespace hosts::embedded
