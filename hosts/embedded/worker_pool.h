#pragma once
// The threads that run HttpExtensionProc: a fixed number of workers taking
// tasks in the order they were submitted.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hosts::embedded {

class WorkerPool {
 public:
  void start(unsigned count);
  void submit(std::function<void()> task);
  // Joins the workers; with detach, leaves running ones behind instead.
  void stop(bool detach);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace hosts::embedded
