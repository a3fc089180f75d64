#pragma once
// TwsTarvel, the implementation of IwsTarvel. It holds no state; every call
// gets a fresh instance.
#include "app/wsTarvelIntf.h"
#include "service/invokable.h"

namespace service {
class TInvokableClassRegistry;
}

namespace app {

class TwsTarvel final : public service::TInvokableClass, public IwsTarvel {
 public:
  std::int32_t fncRetornaValor(std::int32_t pIntegerValue) override;
  std::string fncRetornaValor(const std::string& pStringValue) override;
  double fncRetotnaValor(double pDoubleValue) override;

  service::IInvokable* GetInterface(const service::TGUID& iid) noexcept override;

  static const service::TInvokableClassInfo& ClassInfo();
};

// Registers IwsTarvel with the unit's defaults and TwsTarvel as the class
// that implements it.
void RegisterwsTarvel(service::TInvokableClassRegistry& registry);

}  // namespace app
