#pragma once
// The connections that wait for their next request, longest-idle first, so
// that at the connection limit the one idle longest can make room for a new
// client. The links live in the connection itself: becoming idle costs no
// allocation.
#include <memory>
#include <mutex>

namespace hosts::embedded {

class Session;

// What a connection carries to be in the list; only IdleConnections uses it.
class IdleLink {
  friend class IdleConnections;
  IdleLink* prev_ = nullptr;
  IdleLink* next_ = nullptr;
  bool linked_ = false;
};

class IdleConnections {
 public:
  // s becomes the most recently idle (if it is not in the list already).
  void add(Session& s);
  // s is no longer idle; nothing when it is not in the list.
  void remove(Session& s);
  // Takes the longest-idle connection out of the list; null when none is
  // idle (or the one found is already going away).
  std::shared_ptr<Session> take_oldest();

 private:
  void unlink(IdleLink& l);

  std::mutex mutex_;
  IdleLink* head_ = nullptr;  // longest idle
  IdleLink* tail_ = nullptr;
};

}  // namespace hosts::embedded
