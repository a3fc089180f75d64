/*
 * Keeps the table of native types and the XML names they travel under, and answers lookups by kind
 * from a fixed switch. The constructor enters the built-in rows, and ClassEntry adds a row the
 * first time a class is asked for, so the table grows but never shrinks. ClassEntry, GetEntries
 * and GetNamespaces work on the rows under one mutex and hand out copies, while TypeOf reads only
 * constants and takes no lock.
 */
#include "service/remotable_types.h"

#include <algorithm>

namespace service {

namespace {
// Stand-ins for the run-time descriptions of the mapped native types; the
// registered types table shows their addresses.
struct TypeDescription {
  std::string_view name;
};
constexpr TypeDescription kInteger{"Integer"}, kDouble{"Double"}, kString{"String"},
    kWideString{"WideString"}, kWideStringDynArray{"TWideStringDynArray"};

std::uintptr_t AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
}  // namespace

std::string_view KindLabel(TTypeKindLabel kind) {
  static constexpr std::string_view kLabels[] = {
      "(tkUnknown)", "(tkInteger)", "(tkChar)", "(tkEnumeration)", "(tkFloat)", "(tkString)",
      "(tkSet)", "", "(tkMethod)", "(tkWChar)", "(tkLString)", "(tkWString)", "(tkVariant)",
      "(tkArray)", "(tkRecord)", "(tkInterface)", "(tkInt64)", "(tkDynArray)",
  };
  // Indexed by enumerator value, so the labels must stay in enum order: tkClass is 7 and lands on
  // the empty string.
  return kLabels[static_cast<int>(kind)];
}

TRemotableTypeRegistry::TRemotableTypeRegistry() {
  const std::string xsd(kXMLSchemaNamespace);
  entries_.push_back({"Integer", "int", xsd, "", TTypeKindLabel::tkInteger, "", AddressOf(&kInteger)});
  entries_.push_back({"Double", "double", xsd, "", TTypeKindLabel::tkFloat, "", AddressOf(&kDouble)});
  entries_.push_back({"String", "string", xsd, "", TTypeKindLabel::tkLString, "", AddressOf(&kString)});
  entries_.push_back({"WideString", "string", xsd, "", TTypeKindLabel::tkWString, "", AddressOf(&kWideString)});
  entries_.push_back({"TWideStringDynArray", "TWideStringDynArray", std::string(kPlatformTypesNamespace), "",
                      TTypeKindLabel::tkDynArray, "", AddressOf(&kWideStringDynArray)});
}

// Must agree with the rows the constructor enters, since it does not consult them.
TRemotableTypeRegistry::XmlType TRemotableTypeRegistry::TypeOf(TTypeKind kind) const {
  switch (kind) {
    case TTypeKind::Integer: return {"int", kXMLSchemaNamespace};
    case TTypeKind::Double: return {"double", kXMLSchemaNamespace};
    case TTypeKind::AnsiString:
    case TTypeKind::WideString: return {"string", kXMLSchemaNamespace};
    case TTypeKind::WideStringDynArray: return {"TWideStringDynArray", kPlatformTypesNamespace};
  }
  return {"string", kXMLSchemaNamespace};
}

// Search and insertion share one lock, so two threads faulting with the same class cannot enter it
// twice. The unit name counts only on insertion: "ERemotableException" with "InvokeRegistry" gets
// "urn:InvokeRegistry" and keeps it.
TRemRegEntry TRemotableTypeRegistry::ClassEntry(std::string_view class_name, std::string_view unit_name) {
  std::scoped_lock guard(lock_);
  for (const auto& e : entries_) {
    if (e.Kind == TTypeKindLabel::tkClass && e.ClassName == class_name) return e;
  }
  // A deque does not move its elements when it grows at the end, so the address stored in the row
  // stays valid.
  const auto& d = class_descriptions_.emplace_back(class_name);
  return entries_.emplace_back(TRemRegEntry{std::string(class_name), std::string(class_name),
                                            "urn:" + std::string(unit_name), std::string(class_name),
                                            TTypeKindLabel::tkClass, "", AddressOf(&d)});
}

std::vector<TRemRegEntry> TRemotableTypeRegistry::GetEntries() const {
  std::scoped_lock guard(lock_);
  return {entries_.begin(), entries_.end()};
}

std::vector<std::string> TRemotableTypeRegistry::GetNamespaces() const {
  std::scoped_lock guard(lock_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    // The five built-in rows yield two namespaces, as four of them share the XML Schema one.
    if (std::find(out.begin(), out.end(), e.URI) == out.end()) out.push_back(e.URI);
  }
  return out;
}

TRemotableTypeRegistry& RemTypeRegistry() {
  static TRemotableTypeRegistry registry;
  return registry;
}

}  // namespace service
