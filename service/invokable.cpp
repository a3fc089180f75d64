/*
 * Destroys an instance with its last reference and finds the interface table that applies to a
 * class.
 */
#include "service/invokable.h"

#include <cstdio>
#include <cstdlib>

namespace service {

void TInvokableClass::Release() noexcept {
  // fetch_sub returns the count before the subtraction, so 1 means the last reference.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

TInvokableClass::~TInvokableClass() {
  if (count_.load(std::memory_order_acquire) != 0) {
    std::fputs("invokable instance destroyed while still referenced\n", stderr);
    std::abort();
  }
}

const std::vector<TGUID>* TInvokableClassInfo::InterfaceTable() const {
  if (!interfaces.empty()) return &interfaces;
  if (parent && !parent->interfaces.empty()) return &parent->interfaces;
  return nullptr;
}

}  // namespace service
