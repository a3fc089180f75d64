#pragma once
// The description of a port type: its name, unit, GUID and its operations in
// declaration order. This table is the single source for reading and writing
// envelopes, for the WSDL document and for the service pages.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/guid.h"

namespace service {

class TInvokableClass;

// The native types that parameters and results of our port types use.
enum class TTypeKind {
  Integer,             // 32-bit signed integer
  AnsiString,          // 8-bit string, bytes in code page 1252
  Double,              // IEEE 754 double
  WideString,          // Unicode string, held as UTF-8
  WideStringDynArray,  // array of Unicode strings, each held as UTF-8
};

// One value of one of the kinds above. Integer -> int32_t, Double -> double,
// AnsiString (cp1252 bytes) and WideString (UTF-8) -> std::string,
// WideStringDynArray -> vector of UTF-8 strings.
using TValue = std::variant<std::int32_t, double, std::string, std::vector<std::string>>;

// 0, 0.0, empty string, empty array.
TValue ZeroValue(TTypeKind kind);

enum class TParamFlag { pfValue, pfConst, pfVar, pfOut };

struct TParamInfo {
  std::string_view name;
  TTypeKind type;
  TParamFlag flag = TParamFlag::pfValue;
};

// Calls the operation on an instance that implements the port type. `params`
// holds one slot per parameter, in declaration order, of the declared kinds.
// Returns the result (or an unused 0 for an operation without result).
using TOperationCall = TValue (*)(TInvokableClass& instance, std::span<TValue> params);

struct TOperationInfo {
  std::string_view name;
  std::vector<TParamInfo> params;
  std::optional<TTypeKind> result;
  TOperationCall call = nullptr;

  // Parameters that are not output parameters (the count the operation
  // lookup matches against).
  std::size_t InputParamCount() const;
};

struct TInterfaceInfo {
  std::string_view name;       // "IwsTarvel"
  std::string_view unit_name;  // "wsTarvelIntf"
  TGUID guid;
  std::vector<TOperationInfo> operations;
};

}  // namespace service
