#pragma once
// TwsTarvel, the implementation of IwsTarvel. It holds no state; every call
// gets a fresh instance.
#include "service/invokable.h"
#include "service/wsTarvelIntf.h"

namespace service {

class TwsTarvel final : public TInvokableClass, public IwsTarvel {
 public:
  std::int32_t fncRetornaValor(std::int32_t pIntegerValue) override;
  std::string fncRetornaValor(const std::string& pStringValue) override;
  double fncRetotnaValor(double pDoubleValue) override;

  IInvokable* GetInterface(const TGUID& iid) noexcept override;

  static const TInvokableClassInfo& ClassInfo();
};

class TInvokableClassRegistry;
// Registers IwsTarvel with the unit's defaults and TwsTarvel as the class
// that implements it.
void RegisterwsTarvel(TInvokableClassRegistry& registry);

}  // namespace service
