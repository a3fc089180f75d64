#pragma once
// The I/O threads: one event loop each, so that a thread never wakes another
// to hand it an event. Each connection lives on one loop. A request whose
// bytes are all there may be served on its loop's thread; should the
// extension take long there (it waits for a database, or for a client that
// does not read its reply), a standby thread runs that loop meanwhile, so the
// other connections of the loop are not held up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hosts::embedded {

class IoLoops {
 public:
  // How long a request may keep its loop's thread before the standby thread
  // takes over the loop's other connections.
  static constexpr std::chrono::milliseconds kTakeOverAfter{2};
  // After a take-over, how long the loop's thread hands every request to the
  // workers: an extension that was slow once is likely slow again.
  static constexpr std::chrono::seconds kSlowPause{1};

  explicit IoLoops(unsigned count);
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;
  ~IoLoops();

  // The loop of the listeners and the server's own timers.
  boost::asio::io_context& main() { return loops_.front()->io; }
  // The loop of the next connection, in turn.
  boost::asio::io_context& next();

  void start();
  // Stops every loop and its threads. With stuck_ok, a loop's thread still
  // inside a request (the extension did not return in time) is left running.
  void stop(bool stuck_ok);

  // On a loop's own thread: takes the thread for a request; false anywhere
  // else (a worker, a standby thread) and while the loop is paused.
  static bool begin_serving();
  static void end_serving();

 private:
  struct Loop {
    Loop();
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    // When the request on the loop's thread began (steady ticks), 0 when none.
    std::atomic<int64_t> serving_since{0};
    // Until when the loop's thread serves no request itself (steady ticks).
    std::atomic<int64_t> paused_until{0};
    std::atomic<pid_t> tid{0};  // of the loop's thread
    std::thread thread;
    std::thread standby;
    int64_t take_over = 0;  // under mutex_: the request the standby thread waits out
  };
  static thread_local Loop* this_threads_loop;

  void watch();
  void stand_by(Loop& loop);

  std::vector<std::shared_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
  std::thread watchdog_;
  std::mutex mutex_;  // guards stopping_ and every Loop::take_over
  std::condition_variable cv_;
  bool stopping_ = false;
  bool started_ = false;
};

}  // namespace hosts::embedded
