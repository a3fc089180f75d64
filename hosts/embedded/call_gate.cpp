#include "hosts/embedded/call_gate.h"

#include <algorithm>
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

CallGate::Turn CallGate::enter(Resume resume, Clock::time_point now, std::optional<Clock::time_point> arrived,
                               const void* owner) {
  const Clock::time_point deadline = arrived.value_or(now) + limits_.timeout;
  std::scoped_lock lock(mutex_);
  if (closed_) return Turn::refused;
  if (arrived && now >= deadline) {
    last_shed_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return Turn::late;
  }
  // A free slot while others wait cannot be taken past them: leave() hands
  // slots over directly, so this only happens within one hand-over.
  if (in_flight_ < limits_.max_calls && queue_.empty()) {
    ++in_flight_;
    return Turn::now;
  }
  if (queue_.size() >= limits_.queue_length) {
    last_shed_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return Turn::refused;
  }
  queue_.push_back({std::move(resume), now, deadline, owner});
  // The timer is set anew when the queue was empty, or when this deadline
  // comes before the others (a request that arrived long before it could
  // join the queue); otherwise it fires for an earlier waiter and moves on
  // from there.
  if (queue_.size() == 1 || deadline < earliest_) {
    earliest_ = deadline;
    asio::post(strand_, [this] { arm(); });
  }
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

bool CallGate::withdraw(const void* owner) {
  std::scoped_lock lock(mutex_);
  const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.owner == owner; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void CallGate::expire(Clock::time_point now) {
  std::vector<Waiter> late;
  {
    std::scoped_lock lock(mutex_);
    // Deadlines mostly come in queue order, but not always (arrivals differ):
    // every waiter is looked at, and the others keep their order.
    auto kept = std::remove_if(queue_.begin(), queue_.end(), [&](Waiter& w) {
      if (now < w.deadline) return false;
      late.push_back(std::move(w));
      return true;
    });
    queue_.erase(kept, queue_.end());
  }
  if (!late.empty()) last_shed_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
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
    for (const auto& w : queue_) {
      if (!deadline || w.deadline < *deadline) deadline = w.deadline;
    }
    if (deadline) earliest_ = *deadline;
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
