/*
 * Gives each native type its zero value and counts the parameters an operation takes in.
 */
#include "service/intf_info.h"

namespace service {

TValue ZeroValue(TTypeKind kind) {
  switch (kind) {
    case TTypeKind::Integer: return std::int32_t{0};
    case TTypeKind::Double: return 0.0;
    case TTypeKind::AnsiString:
    case TTypeKind::WideString: return std::string{};
    case TTypeKind::WideStringDynArray: return std::vector<std::string>{};
  }
  return std::int32_t{0};
}

std::size_t TOperationInfo::InputParamCount() const {
  std::size_t n = 0;
  // The comparison adds 1 or 0, so pfVar parameters count as input.
  for (const auto& p : params) n += p.flag != TParamFlag::pfOut;
  return n;
}

}  // namespace service
