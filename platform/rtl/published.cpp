/*
 * Implements lookup, access and text conversion for published properties on top of the static
 * class descriptions. Lookups climb the parent links from the most derived class, while
 * GetPropList reverses that chain to put the root first. Reads and writes by name both resolve the
 * property through require(), and a write also has to pass value_fits() before the setter runs.
 * The set functions convert between a bit mask and member names, using a member's index as its bit
 * number.
 */
#include "platform/rtl/published.h"

#include <algorithm>

#include "platform/rtl/ascii.h"
#include "platform/rtl/component.h"

namespace platform::rtl {

const TTypeInfo kBooleanType{"Boolean", TTypeKind::tkBoolean};
const TTypeInfo kIntegerType{"Integer", TTypeKind::tkInteger};
const TTypeInfo kStringType{"string", TTypeKind::tkString};

namespace {

// Checks the variant's alternative and, for enumerations and sets, the range as well. There is no
// conversion between kinds: a bool does not fit an Integer property.
bool value_fits(const TTypeInfo& type, const TPropertyValue& value) {
  switch (type.kind) {
    case TTypeKind::tkBoolean: return std::holds_alternative<bool>(value);
    case TTypeKind::tkString: return std::holds_alternative<std::string>(value);
    case TTypeKind::tkInteger: return std::holds_alternative<std::int64_t>(value);
    case TTypeKind::tkEnumeration: {
      auto* ord = std::get_if<std::int64_t>(&value);
      // The sign is tested before the cast, which would turn a negative ordinal into a huge index.
      return ord && *ord >= 0 && static_cast<std::size_t>(*ord) < type.members.size();
    }
    case TTypeKind::tkSet: {
      auto* set = std::get_if<TSetValue>(&value);
      // No bit may lie beyond the last member. With 3 members, bits 0b111 shift to 0 and fit,
      // while 0b1000 shifts to 1 and is refused. Shifting a 32-bit value by 32 or more is
      // undefined, hence the size test first.
      return set && (type.members.size() >= 32 || (set->bits >> type.members.size()) == 0);
    }
  }
  return false;
}

const TPropInfo& require(const TComponent& instance, std::string_view name) {
  const TPropInfo* prop = GetPropInfo(instance.ClassInfo(), name);
  if (!prop)
    throw EPropertyError(std::string(instance.ClassName()) + " has no published property \"" +
                         std::string(name) + "\"");
  return *prop;
}

}  // namespace

std::vector<const TPropInfo*> GetPropList(const TClassInfo& info) {
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = &info; c; c = c->parent) chain.push_back(c);
  std::vector<const TPropInfo*> list;
  // Names are not compared, so a property redeclared in a derived class is listed for both
  // classes, whereas GetPropInfo finds just the derived one.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const TPropInfo& p : (*it)->properties) list.push_back(&p);
  return list;
}

const TPropInfo* GetPropInfo(const TClassInfo& info, std::string_view name) {
  // A derived class's property hides an inherited one of the same name.
  for (const TClassInfo* c = &info; c; c = c->parent)
    for (const TPropInfo& p : c->properties)
      if (ascii_iequals(p.name, name)) return &p;
  return nullptr;
}

bool InheritsFrom(const TClassInfo& info, const TClassInfo& ancestor) {
  // Compares addresses, which relies on each class having a single description. A class counts as
  // inheriting from itself.
  for (const TClassInfo* c = &info; c; c = c->parent)
    if (c == &ancestor) return true;
  return false;
}

TPropertyValue GetPropValue(const TComponent& instance, std::string_view name) {
  return require(instance, name).get(instance);
}

void SetPropValue(TComponent& instance, std::string_view name, const TPropertyValue& value) {
  const TPropInfo& prop = require(instance, name);
  // Setters receive the raw variant, so kind and range are settled here, before the instance is
  // touched.
  if (!value_fits(*prop.type, value))
    throw EPropertyError("Invalid value for property \"" + std::string(prop.name) + "\" of type " +
                         std::string(prop.type->name));
  prop.set(instance, value);
}

bool IsStoredProp(const TComponent& instance, const TPropInfo& prop) {
  if (!prop.stored) return false;
  // Without a default the getter is not called. With one, variants compare by alternative first:
  // an Integer default must be held as std::int64_t, or it never equals the value.
  return !prop.default_value || prop.get(instance) != *prop.default_value;
}

std::string SetToString(const TTypeInfo& set_type, TSetValue value) {
  std::string out = "[";
  // The limit of 32 keeps the shift within the width of bits.
  for (std::size_t i = 0; i < set_type.members.size() && i < 32; ++i) {
    if (!(value.bits & (1u << i))) continue;
    // A length above 1 means a name already follows the bracket, so a separator is due.
    if (out.size() > 1) out += ", ";
    out += set_type.members[i];
  }
  return out + "]";
}

TSetValue StringToSet(const TTypeInfo& set_type, std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']')
    throw EPropertyError("Invalid set value \"" + std::string(text) + "\"");
  text = text.substr(1, text.size() - 2);
  TSetValue value;
  // An empty list is handled here because the loop expects at least one name; "[ ]" gives the
  // empty set.
  if (trim(text).empty()) return value;
  while (true) {
    std::size_t comma = text.find(',');
    // Without a comma, find() returns npos and substr takes the rest. For "a, b" the items are "a"
    // and then "b", trimmed of its blank.
    std::string_view item = trim(text.substr(0, comma));
    auto it = std::find_if(set_type.members.begin(), set_type.members.end(),
                           [&](std::string_view m) { return ascii_iequals(m, item); });
    if (it == set_type.members.end())
      throw EPropertyError("\"" + std::string(item) + "\" is not a member of " +
                           std::string(set_type.name));
    // Setting a bit with OR makes a repeated name harmless: "[a, a]" equals "[a]".
    value.bits |= 1u << (it - set_type.members.begin());
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return value;
}

}  // namespace platform::rtl
