#pragma once
// The service contract IwsTarvel: three operations that hand back the value
// they receive. The integer and the string operation share one wire name.
#include <cstdint>
#include <string>

#include "service/intf_info.h"
#include "service/invokable.h"

namespace app {

inline constexpr service::TGUID IID_IwsTarvel = service::TGUID::Parse("{E4A2129F-2C2F-410B-8633-2AE693C235E0}");

class IwsTarvel : public service::IInvokable {
 public:
  // Operation 0.
  virtual std::int32_t fncRetornaValor(std::int32_t pIntegerValue) = 0;
  // Operation 1: an 8-bit string (code page 1252 bytes).
  virtual std::string fncRetornaValor(const std::string& pStringValue) = 0;
  // Operation 2 ("Retotna").
  virtual double fncRetotnaValor(double pDoubleValue) = 0;
};

// The operation table of IwsTarvel (unit wsTarvelIntf).
const service::TInterfaceInfo& IwsTarvelInfo();

}  // namespace app
