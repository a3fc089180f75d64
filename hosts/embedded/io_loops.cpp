#include "hosts/embedded/io_loops.h"

#include <algorithm>
#include <fstream>
#include <string>

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "hosts/embedded/thread_start.h"

namespace hosts::embedded {
namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

template <class D>
int64_t ticks(D d) {
  return std::chrono::duration_cast<Clock::duration>(d).count();
}

// Whether the thread is asleep (in a system call that waits) rather than
// running or ready to run: the third field of its /proc stat line.
bool waiting(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return false;
  const char state = line[paren + 2];
  return state == 'S' || state == 'D';
}

}  // namespace

thread_local IoLoops::Loop* IoLoops::this_threads_loop = nullptr;

IoLoops::Loop::Loop() {
  // A timer makes the loop open its descriptors (epoll, eventfd, timerfd)
  // now: made on its first connection instead, at the descriptor limit, they
  // would fail with an exception that ends the process.
  boost::asio::steady_timer opens_the_reactor(io);
}

IoLoops::IoLoops(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) loops_.push_back(std::make_shared<Loop>());
}

IoLoops::~IoLoops() { stop(true); }

boost::asio::io_context& IoLoops::next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

void IoLoops::start() {
  if (started_) return;
  started_ = true;
  const std::string of = " of " + std::to_string(loops_.size()) + " (--io-threads)";
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    auto& loop = loops_[i];
    loop->work.emplace(loop->io.get_executor());
    // The thread shares the loop, which must outlive it if it is left running.
    loop->thread = start_thread("I/O thread " + std::to_string(i + 1) + of, [loop] {
      loop->tid = ::gettid();
      this_threads_loop = loop.get();
      loop->io.run();
    });
    loop->standby = start_thread("standby I/O thread " + std::to_string(i + 1) + of, [this, loop] { stand_by(*loop); });
  }
  watchdog_ = start_thread("the I/O threads' watchdog", [this] { watch(); });
}

bool IoLoops::begin_serving() {
  Loop* loop = this_threads_loop;
  if (!loop) return false;
  const int64_t now = now_ticks();
  if (now < loop->paused_until.load(std::memory_order_relaxed)) return false;
  loop->serving_since.store(now, std::memory_order_relaxed);
  return true;
}

void IoLoops::end_serving() {
  if (this_threads_loop) this_threads_loop->serving_since.store(0, std::memory_order_relaxed);
}

void IoLoops::watch() {
  std::unique_lock lock(mutex_);
  while (!cv_.wait_for(lock, kTakeOverAfter, [this] { return stopping_; })) {
    const int64_t now = now_ticks();
    bool any = false;
    for (auto& loop : loops_) {
      const int64_t since = loop->serving_since.load(std::memory_order_relaxed);
      if (since == 0 || now - since < ticks(kTakeOverAfter) || loop->take_over != 0) continue;
      // A thread that waits (for a database, for a client) will likely wait
      // again on the next request; one that is only preempted on a busy
      // machine will not.
      if (waiting(loop->tid)) loop->paused_until.store(now + ticks(kSlowPause), std::memory_order_relaxed);
      loop->take_over = since;
      any = true;
    }
    if (any) cv_.notify_all();
  }
}

// Runs the loop for as long as a request that took long keeps the loop's own
// thread. This thread serves no request itself: what it reads goes to the
// workers.
void IoLoops::stand_by(Loop& loop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || loop.take_over != 0; });
    if (stopping_) return;
    const int64_t since = loop.take_over;
    lock.unlock();
    while (loop.serving_since.load(std::memory_order_relaxed) == since && !loop.io.stopped()) {
      loop.io.run_one_for(kTakeOverAfter);
    }
    // The loop's thread may be asleep while events that came here wait: a
    // handler posted from outside the loop wakes it.
    boost::asio::post(loop.io, [] {});
    lock.lock();
    loop.take_over = 0;
  }
}

void IoLoops::stop(bool stuck_ok) {
  if (!started_) return;
  started_ = false;
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& loop : loops_) {
    if (loop->standby.joinable()) loop->standby.join();
    if (!loop->thread.joinable()) continue;
    if (stuck_ok && loop->serving_since.load(std::memory_order_relaxed) != 0) {
      loop->thread.detach();
    } else {
      loop->thread.join();
    }
  }
}

}  // namespace hosts::embedded
