#pragma once
// What the publisher's pages show of a port type: the listed port types are
// those with an implementing class, in registration order, with IWSDLPublish
// always moved to the end. The texts are views into the registry, which
// keeps its entries for the life of the process.
#include <string_view>
#include <vector>

namespace publishing {

struct ListedParameter {
  std::string_view name;
  std::string_view xml_type;  // unprefixed XML type name: "int", "string", "TWideStringDynArray"
};

struct ListedOperation {
  std::string_view name;
  bool has_result = false;
  std::string_view result_type;  // unprefixed XML type name of the result
  std::vector<ListedParameter> parameters;
};

struct ListedPortType {
  std::string_view name;
  std::string_view namespace_uri;
  std::string_view documentation;
  std::string_view external_name;  // empty when none is registered
  std::vector<ListedOperation> operations;
};

// The listed port types of the process-wide registry.
std::vector<ListedPortType> listed_port_types();

}  // namespace publishing
