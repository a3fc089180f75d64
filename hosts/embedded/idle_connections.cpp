#include "hosts/embedded/idle_connections.h"

#include "hosts/embedded/session.h"

namespace hosts::embedded {

void IdleConnections::add(Session& s) {
  IdleLink& l = s;
  std::scoped_lock lock(mutex_);
  if (l.linked_) return;
  l.linked_ = true;
  l.prev_ = tail_;
  l.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &l;
  } else {
    head_ = &l;
  }
  tail_ = &l;
}

void IdleConnections::unlink(IdleLink& l) {
  if (!l.linked_) return;
  (l.prev_ != nullptr ? l.prev_->next_ : head_) = l.next_;
  (l.next_ != nullptr ? l.next_->prev_ : tail_) = l.prev_;
  l.prev_ = l.next_ = nullptr;
  l.linked_ = false;
}

void IdleConnections::remove(Session& s) {
  std::scoped_lock lock(mutex_);
  unlink(s);
}

std::shared_ptr<Session> IdleConnections::take_oldest() {
  std::scoped_lock lock(mutex_);
  while (head_ != nullptr) {
    IdleLink& l = *head_;
    unlink(l);
    // A connection being destroyed waits in remove() for this lock, so the
    // object is still there; lock() tells whether it is going.
    if (auto s = static_cast<Session&>(l).weak_from_this().lock()) return s;
  }
  return nullptr;
}

}  // namespace hosts::embedded
