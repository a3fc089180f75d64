#pragma once
// Implementation objects of port types. Every instance is reference counted
// (atomically) and lives only as long as someone holds a reference: the SOAP
// endpoint makes a fresh one for each call and drops it when the call ends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "service/guid.h"

namespace service {

// The base of every port type interface.
class IInvokable {
 public:
  virtual ~IInvokable() = default;
};

class TInvokableClass {
 public:
  TInvokableClass() = default;
  TInvokableClass(const TInvokableClass&) = delete;
  TInvokableClass& operator=(const TInvokableClass&) = delete;

  void AddRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // The last release destroys the instance.
  void Release() noexcept;
  std::uint32_t RefCount() const noexcept { return count_.load(std::memory_order_acquire); }

  // The interface with that GUID, or nullptr when the class does not
  // implement it.
  virtual IInvokable* GetInterface(const TGUID& iid) noexcept = 0;

 protected:
  // Only the last Release() destroys an instance; destroying one that is
  // still referenced aborts the process.
  virtual ~TInvokableClass();

 private:
  std::atomic<std::uint32_t> count_{0};
};

// An owning reference to an invokable instance (adds one reference while
// held).
template <class T = TInvokableClass>
class TInvokableRef {
 public:
  TInvokableRef() = default;
  explicit TInvokableRef(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  TInvokableRef(const TInvokableRef& o) noexcept : TInvokableRef(o.p_) {}
  TInvokableRef(TInvokableRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  TInvokableRef(TInvokableRef<U>&& o) noexcept : p_(o.Detach()) {}
  TInvokableRef& operator=(TInvokableRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~TInvokableRef() {
    if (p_) p_->Release();
  }
  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* Detach() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Creates a new instance held by one reference.
template <class T, class... Args>
TInvokableRef<T> MakeInvokable(Args&&... args) {
  return TInvokableRef<T>(new T(std::forward<Args>(args)...));
}

using TCreateInstanceProc = std::function<TInvokableRef<>()>;

// What the registry knows of an implementation class: its name, its parent,
// its own interface table and how to construct it.
struct TInvokableClassInfo {
  std::string_view name;                        // "TwsTarvel"
  const TInvokableClassInfo* parent = nullptr;  // the parent class, if any
  std::vector<TGUID> interfaces;                // own interface table; empty: declares none
  TCreateInstanceProc construct;                // set when the class derives from TInvokableClass

  // The own interface table, or the parent's when the class declares none.
  const std::vector<TGUID>* InterfaceTable() const;
};

}  // namespace service
