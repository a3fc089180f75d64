#pragma once
// The remotable type registry: which XML type name and namespace each native
// type travels as. Holds the mappings our port types use; the fault writer
// enters exception classes on first use, so it takes its own lock.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/intf_info.h"

namespace service {

inline constexpr std::string_view kXMLSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXMLSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kSOAPEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSOAPEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
// The namespace of this platform's own types (TWideStringDynArray, the
// publisher's port type IWSDLPublish).
inline constexpr std::string_view kPlatformTypesNamespace = "urn:TarvelTypes";

// The kind of a native type, as the registered types table labels it.
enum class TTypeKindLabel {
  tkUnknown, tkInteger, tkChar, tkEnumeration, tkFloat, tkString, tkSet, tkClass, tkMethod,
  tkWChar, tkLString, tkWString, tkVariant, tkArray, tkRecord, tkInterface, tkInt64, tkDynArray,
};
// "(tkInteger)" etc.; empty for tkClass.
std::string_view KindLabel(TTypeKindLabel kind);

struct TRemRegEntry {
  std::string NativeName;  // "Integer"
  std::string XMLName;     // "int"
  std::string URI;         // namespace
  std::string ClassName;   // for class types, else empty
  TTypeKindLabel Kind = TTypeKindLabel::tkUnknown;
  std::string ExtName;
  std::uintptr_t Address = 0;  // address of the run-time description of the type
};

class TRemotableTypeRegistry {
 public:
  TRemotableTypeRegistry();  // with the built-in mappings
  TRemotableTypeRegistry(const TRemotableTypeRegistry&) = delete;
  TRemotableTypeRegistry& operator=(const TRemotableTypeRegistry&) = delete;

  struct XmlType {
    std::string_view name;
    std::string_view ns;
  };
  // The XML type of a native kind of our operation tables.
  XmlType TypeOf(TTypeKind kind) const;

  // The mapping of a class (exception classes of faults); entered with the
  // namespace "urn:" + unit name and the class name as XML name when absent.
  TRemRegEntry ClassEntry(std::string_view class_name, std::string_view unit_name);

  // Copies of every mapping in registration order.
  std::vector<TRemRegEntry> GetEntries() const;
  // The distinct namespaces of the mappings, in order of first appearance.
  std::vector<std::string> GetNamespaces() const;

 private:
  mutable std::mutex lock_;
  std::deque<TRemRegEntry> entries_;
  std::deque<std::string> class_descriptions_;  // stand-ins whose addresses the table shows
};

TRemotableTypeRegistry& RemTypeRegistry();

}  // namespace service
