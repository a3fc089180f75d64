#include "hosts/embedded/idle_connections.h"

#include "hosts/embedded/session.h"

namespace hosts::embedded {

void IdleConnections::add(Session& s, Waiting what) {
  IdleLink& l = s;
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

void IdleConnections::remove(Session& s) {
  std::scoped_lock lock(mutex_);
  unlink(s);
}

std::shared_ptr<Session> IdleConnections::take_oldest() {
  std::scoped_lock lock(mutex_);
  for (Queue& q : queues_) {
    while (q.head != nullptr) {
      IdleLink& l = *q.head;
      unlink(l);
      // A connection being destroyed waits in remove() for this lock, so the
      // object is still there; lock() tells whether it is going.
      if (auto s = static_cast<Session&>(l).weak_from_this().lock()) return s;
    }
  }
  return nullptr;
}

}  // namespace hosts::embedded
