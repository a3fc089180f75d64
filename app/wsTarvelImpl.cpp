/*
 * Hands each argument back unchanged and supplies the class record, with its factory, that
 * registration passes to the registry after the interface.
 */
#include "app/wsTarvelImpl.h"

#include "service/inquire_v1.h"
#include "service/invoke_registry.h"

namespace app {

using service::IInvokable;
using service::TGUID;
using service::TInvokableClassInfo;

std::int32_t TwsTarvel::fncRetornaValor(std::int32_t pIntegerValue) { return pIntegerValue; }

std::string TwsTarvel::fncRetornaValor(const std::string& pStringValue) { return pStringValue; }

double TwsTarvel::fncRetotnaValor(double pDoubleValue) { return pDoubleValue; }

IInvokable* TwsTarvel::GetInterface(const TGUID& iid) noexcept {
  // The cast goes through IwsTarvel because Intf in wsTarvelIntf.cpp casts the returned pointer
  // down to IwsTarvel again; another id gets null, which Intf turns into an exception.
  if (iid == IID_IwsTarvel) return static_cast<IwsTarvel*>(this);
  return nullptr;
}

const TInvokableClassInfo& TwsTarvel::ClassInfo() {
  static const TInvokableClassInfo info{"TwsTarvel", nullptr, {IID_IwsTarvel}, [] {
    return service::TInvokableRef<>(service::MakeInvokable<TwsTarvel>());
  }};
  return info;
}

void RegisterwsTarvel(service::TInvokableClassRegistry& registry) {
  // unit wsTarvelIntf, then unit wsTarvelImpl
  registry.RegisterInterface(IwsTarvelInfo(), "", "", "", "");
  registry.RegisterInvokableClass(TwsTarvel::ClassInfo());
}

}  // namespace app
