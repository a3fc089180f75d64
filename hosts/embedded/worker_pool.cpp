/*
 * Runs submitted tasks on a fixed set of threads that share one queue, with a mutex guarding the
 * queue and the stop flag, and a condition variable waking the workers.
 */
#include "hosts/embedded/worker_pool.h"

#include <string>
#include <utility>

#include "hosts/embedded/thread_start.h"

namespace hosts::embedded {

void WorkerPool::start(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    threads_.push_back(start_thread(
        "worker thread " + std::to_string(i + 1) + " of " + std::to_string(count) + " (--workers)", [this] { run(); }));
  }
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::scoped_lock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::stop(bool detach) {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (detach) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // The queue is empty here only when stopping, so tasks queued before a joining stop() still
      // run before it returns.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs outside the lock, so other workers can take tasks and a task may itself call submit().
    task();
  }
}

}  // namespace hosts::embedded
