#include "hosts/embedded/idle_connections.h"

namespace hosts::embedded {

void IdleConnections::add(IdleLink& l, Waiting what) {
  std::scoped_lock lock(mutex_);
  if (l.linked_) return;
  Queue& q = queue(what);
  l.linked_ = true;
  l.what_ = what;
  l.prev_ = q.tail;
  l.next_ = nullptr;
  if (q.tail != nullptr) {
    q.tail->next_ = &l;
  } else {
    q.head = &l;
  }
  q.tail = &l;
}

void IdleConnections::unlink(IdleLink& l) {
  if (!l.linked_) return;
  Queue& q = queue(l.what_);
  (l.prev_ != nullptr ? l.prev_->next_ : q.head) = l.next_;
  (l.next_ != nullptr ? l.next_->prev_ : q.tail) = l.prev_;
  l.prev_ = l.next_ = nullptr;
  l.linked_ = false;
}

void IdleConnections::remove(IdleLink& l) {
  std::scoped_lock lock(mutex_);
  unlink(l);
}

std::shared_ptr<IdleLink> IdleConnections::take_oldest() {
  std::scoped_lock lock(mutex_);
  for (Queue& q : queues_) {
    for (IdleLink* next = q.head; next != nullptr;) {
      IdleLink& l = *next;
      next = l.next_;
      // A connection being destroyed waits in remove() for this lock, so the
      // object is still there; lock_owner() tells whether it is going.
      if (l.newly_accepted()) continue;
      unlink(l);
      if (auto owner = l.lock_owner()) return owner;
    }
  }
  return nullptr;
}

}  // namespace hosts::embedded
