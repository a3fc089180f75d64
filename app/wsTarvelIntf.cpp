/*
 * Describes IwsTarvel as a table that pairs each operation with a function able to call it on an
 * instance. Such a function finds the interface through GetInterface, unpacks p[0] and wraps the
 * result in a TValue.
 */
#include "app/wsTarvelIntf.h"

#include "service/soap_exceptions.h"

namespace app {

using service::TInterfaceInfo;
using service::TInvokableClass;
using service::TTypeKind;
using service::TValue;

namespace {
IwsTarvel& Intf(TInvokableClass& instance) {
  auto* intf = static_cast<IwsTarvel*>(instance.GetInterface(IID_IwsTarvel));
  if (!intf) throw service::Exception("Invokable class does not implement IwsTarvel");
  return *intf;
}
TValue CallInteger(TInvokableClass& instance, std::span<TValue> p) {
  // The type read here must agree with the kind declared in the table below, since std::get throws
  // on a mismatch.
  return Intf(instance).fncRetornaValor(std::get<std::int32_t>(p[0]));
}
TValue CallString(TInvokableClass& instance, std::span<TValue> p) {
  return Intf(instance).fncRetornaValor(std::get<std::string>(p[0]));
}
TValue CallDouble(TInvokableClass& instance, std::span<TValue> p) {
  return Intf(instance).fncRetotnaValor(std::get<double>(p[0]));
}
}  // namespace

const TInterfaceInfo& IwsTarvelInfo() {
  // List position is the operation number, so the double operation is operations[2].
  static const TInterfaceInfo info{
      "IwsTarvel",
      "wsTarvelIntf",
      IID_IwsTarvel,
      {
          {"fncRetornaValor", {{"pIntegerValue", TTypeKind::Integer}}, TTypeKind::Integer, &CallInteger},
          {"fncRetornaValor", {{"pStringValue", TTypeKind::AnsiString}}, TTypeKind::AnsiString, &CallString},
          {"fncRetotnaValor", {{"pDoubleValue", TTypeKind::Double}}, TTypeKind::Double, &CallDouble},
      },
  };
  return info;
}

}  // namespace app
