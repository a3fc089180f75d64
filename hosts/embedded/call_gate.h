#pragma once
// How many calls of HttpExtensionProc run at once. At most max_calls hold a
// slot; a request past them waits its turn in a first-come queue of at most
// queue_length requests, each for at most timeout. A waiting request holds no
// thread: it is a callback in the queue. A call that ends hands its slot to
// the first request waiting, whose callback then takes it to a worker; a wait
// that runs out is ended by the gate's timer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace hosts::embedded {

class CallGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t max_calls = 1;
    std::size_t queue_length = 0;
    std::chrono::milliseconds timeout{0};
  };

  // Called once for a request that was queued: granted, it holds a slot now
  // (and must leave() after its call); not granted, its wait timed out or the
  // gate was closed. waited: the time it spent in the queue.
  using Resume = std::function<void(bool granted, Clock::duration waited)>;

  enum class Turn {
    now,      // a slot was free: call at once, then leave()
    queued,   // resume will be called
    refused,  // the queue is full
    late,     // the request's time was up before it came to the gate
  };

  // The timer runs on executor (an io_context's).
  CallGate(const boost::asio::any_io_executor& executor, Limits limits);
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;
  ~CallGate();

  // now: the time of the event (a parameter so that tests can set it);
  // arrived: when the request's first byte came, from which its time counts
  // (now when not given). A request whose time is already up is late, even
  // with a slot free: its client is no better served late than by a 503,
  // and the calls that can still be in time get the slot.
  // owner: what withdraw() names the request by.
  Turn enter(Resume resume, Clock::time_point now = Clock::now(), std::optional<Clock::time_point> arrived = {},
             const void* owner = nullptr);
  // Takes owner's request out of the queue (its client has gone), without
  // calling its resume; false when it is no longer there (resume has been
  // or is being called).
  bool withdraw(const void* owner);
  // A call that held a slot has returned.
  void leave(Clock::time_point now = Clock::now());
  // Ends, with resume(false), every wait whose time is up at now. The timer
  // calls it; calling it at any other time is harmless.
  void expire(Clock::time_point now);
  // Ends every wait with resume(false), and refuses from then on: the server
  // is stopping and will not call the extension again.
  void close(Clock::time_point now = Clock::now());

  std::size_t waiting() const;
  std::size_t in_flight() const;
  // When the gate last refused a request for want of room or ended a wait
  // that ran out (the epoch when it never did): what the admin listener's
  // readiness calls overloaded.
  Clock::time_point last_shed() const { return Clock::time_point(Clock::duration(last_shed_.load(std::memory_order_relaxed))); }
  const Limits& limits() const { return limits_; }

 private:
  struct Waiter {
    Resume resume;
    Clock::time_point since;     // when it joined the queue
    Clock::time_point deadline;  // its arrival plus the timeout
    const void* owner = nullptr;
  };
  // Sets the timer for the earliest deadline (on the strand).
  void arm();

  const Limits limits_;
  mutable std::mutex mutex_;  // guards queue_, in_flight_ and closed_
  std::deque<Waiter> queue_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
  std::atomic<Clock::rep> last_shed_{0};
  Clock::time_point earliest_{};  // the deadline the timer was last set for
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // only touched on strand_
};

}  // namespace hosts::embedded
