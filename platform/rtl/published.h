#pragma once
// Published properties: the properties of a component class that a form
// stream writes and reads by name, with their type descriptions.
//
// Each class describes itself with one static TClassInfo: its name, its
// parent's description, its own published properties in declaration order
// and its virtual constructor. The published properties of an instance are
// those of every class of its chain, the root's first.
//
// A form writer emits, for each property of GetPropList() in order, the ones
// for which IsStoredProp() is true (Name is the object header, so it is
// published but not stored). A property without a default is always stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::rtl {

class TComponent;

enum class TTypeKind { tkInteger, tkString, tkBoolean, tkEnumeration, tkSet };

// A type as form streams see it. For tkEnumeration `members` are the names
// by ordinal; for tkSet they are the names of the element type's members by
// ordinal (bit n of the set value = member n) and `element_name` names the
// element type.
struct TTypeInfo {
  std::string_view name;
  TTypeKind kind;
  std::string_view element_name = {};
  std::span<const std::string_view> members = {};
};

// The value of a set property: bit n set means member n is in the set.
struct TSetValue {
  std::uint32_t bits = 0;
  bool operator==(const TSetValue&) const = default;
};

// tkInteger and tkEnumeration hold std::int64_t (an enumeration's ordinal),
// tkString std::string, tkBoolean bool, tkSet TSetValue.
using TPropertyValue = std::variant<bool, std::int64_t, std::string, TSetValue>;

struct TPropInfo {
  std::string_view name;
  const TTypeInfo* type;
  TPropertyValue (*get)(const TComponent&);
  void (*set)(TComponent&, const TPropertyValue&);
  bool stored = true;                           // false: never written
  std::optional<TPropertyValue> default_value;  // written only when it differs
};

struct TClassInfo {
  std::string_view class_name;
  std::string_view unit_name;
  const TClassInfo* parent;                 // null for TComponent
  std::span<const TPropInfo> properties;    // own published properties
  // The virtual constructor: creates an instance owned by the caller whose
  // Owner() is `owner` (which may be null). Null for a class that cannot be
  // created by name.
  std::unique_ptr<TComponent> (*create)(TComponent* owner);
};

// The standard types of published properties.
extern const TTypeInfo kBooleanType;  // "Boolean"
extern const TTypeInfo kIntegerType;  // "Integer"
extern const TTypeInfo kStringType;   // "string"

// Every published property of the class, inherited ones first.
std::vector<const TPropInfo*> GetPropList(const TClassInfo& info);
// The property of that name (ASCII case-insensitive), or null.
const TPropInfo* GetPropInfo(const TClassInfo& info, std::string_view name);
bool InheritsFrom(const TClassInfo& info, const TClassInfo& ancestor);

// Reads or writes the named property of the instance. An unknown name or a
// value of the wrong kind raises EPropertyError.
TPropertyValue GetPropValue(const TComponent& instance, std::string_view name);
void SetPropValue(TComponent& instance, std::string_view name, const TPropertyValue& value);
// Whether a form stream holds the property's current value.
bool IsStoredProp(const TComponent& instance, const TPropInfo& prop);

// "[a, b]" in member order, "[]" for the empty set; and back (blanks
// around names are allowed; an unknown name raises EPropertyError).
std::string SetToString(const TTypeInfo& set_type, TSetValue value);
TSetValue StringToSet(const TTypeInfo& set_type, std::string_view text);

}  // namespace platform::rtl
