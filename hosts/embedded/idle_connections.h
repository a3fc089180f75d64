#pragma once
// The connections that no request is being served on, so that at the
// connection limit one of them can make room for a new client: first the
// one that has waited longest for its next request, and when none is idle,
// the one whose request headers have been arriving longest (a request whose
// headers are not complete is not being served yet; without this, clients
// that send heads slowly would shut everyone else out). The links live in
// the connection itself: becoming idle costs no allocation.
#include <array>
#include <memory>
#include <mutex>

namespace hosts::embedded {

// What a connection waits for while it is in the list.
enum class Waiting { request, rest_of_head };

// What a connection carries to be in the list: the links, and a way back to
// the connection that owns them.
class IdleLink {
 public:
  // The owner, or null when it is going away already.
  virtual std::shared_ptr<IdleLink> lock_owner() = 0;
  // Closes the connection if it still waits for a request or its head.
  virtual void evict() = 0;
  // Accepted a moment ago and its first request not read yet: its client
  // has most likely sent that request already, so it does not make room.
  virtual bool newly_accepted() const { return false; }

 protected:
  ~IdleLink() = default;

 private:
  friend class IdleConnections;
  IdleLink* prev_ = nullptr;
  IdleLink* next_ = nullptr;
  bool linked_ = false;
  Waiting what_ = Waiting::request;
};

class IdleConnections {
 public:
  // l becomes the most recent of those waiting for `what` (if it is not in
  // the list already).
  void add(IdleLink& l, Waiting what = Waiting::request);
  // l is no longer idle; nothing when it is not in the list.
  void remove(IdleLink& l);
  // Takes the connection that should make room out of the list, passing
  // over newly accepted ones; null when there is none (or the one found is
  // already going away).
  std::shared_ptr<IdleLink> take_oldest();

 private:
  struct Queue {
    IdleLink* head = nullptr;  // waiting longest
    IdleLink* tail = nullptr;
  };
  void unlink(IdleLink& l);
  Queue& queue(Waiting what) { return queues_[what == Waiting::request ? 0 : 1]; }

  std::mutex mutex_;
  std::array<Queue, 2> queues_;  // idle ones first
};

}  // namespace hosts::embedded
