#include "hosts/embedded/call_gate.h"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace hosts::embedded {

namespace asio = boost::asio;

CallGate::CallGate(const asio::any_io_executor& executor, Limits limits)
    : limits_(limits), strand_(asio::make_strand(executor)), timer_(strand_) {}

// The timer's handlers hold only `this`: the gate goes after its io_context
// has stopped running them.
CallGate::~CallGate() = default;

CallGate::Turn CallGate::enter(Resume resume, Clock::time_point now) {
  std::scoped_lock lock(mutex_);
  if (closed_) return Turn::refused;
  // A free slot while others wait cannot be taken past them: leave() hands
  // slots over directly, so this only happens within one hand-over.
  if (in_flight_ < limits_.max_calls && queue_.empty()) {
    ++in_flight_;
    return Turn::now;
  }
  if (queue_.size() >= limits_.queue_length) return Turn::refused;
  queue_.push_back({std::move(resume), now});
  // Deadlines come in the order of arrival, so the timer only has to be set
  // anew when the queue was empty; otherwise it fires for an earlier waiter
  // and moves on to the next one from there.
  if (queue_.size() == 1) asio::post(strand_, [this] { arm(); });
  return Turn::queued;
}

void CallGate::leave(Clock::time_point now) {
  Waiter next;
  {
    std::scoped_lock lock(mutex_);
    if (queue_.empty()) {
      --in_flight_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  // The slot passes to the first waiter as it is, so no newcomer can take it.
  next.resume(true, now - next.since);
}

void CallGate::expire(Clock::time_point now) {
  std::vector<Waiter> late;
  {
    std::scoped_lock lock(mutex_);
    while (!queue_.empty() && now - queue_.front().since >= limits_.timeout) {
      late.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  for (auto& w : late) w.resume(false, now - w.since);
}

void CallGate::close(Clock::time_point now) {
  std::deque<Waiter> all;
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
    all.swap(queue_);
  }
  for (auto& w : all) w.resume(false, now - w.since);
}

std::size_t CallGate::waiting() const {
  std::scoped_lock lock(mutex_);
  return queue_.size();
}

std::size_t CallGate::in_flight() const {
  std::scoped_lock lock(mutex_);
  return in_flight_;
}

void CallGate::arm() {
  std::optional<Clock::time_point> deadline;
  {
    std::scoped_lock lock(mutex_);
    if (!queue_.empty()) deadline = queue_.front().since + limits_.timeout;
  }
  if (!deadline) return;
  timer_.expires_at(*deadline);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // set anew meanwhile
    expire(Clock::now());
    arm();
  });
}

}  // namespace hosts::embedded
