#pragma once
// The human-readable service information page: the listed port types with
// links to their WSDL documents, a detail view of one of them, and on
// request the table of registered type mappings.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "publishing/listed_port_types.h"

namespace publishing {

// One row of the registered types table.
struct RegisteredTypeRow {
  std::string native_name;   // "Integer"
  std::string xml_name;      // "int"
  std::string namespace_uri;
  std::string class_name;    // for class types, else empty
  std::string kind_label;    // "(tkInteger)"; empty for class types
  std::uint64_t identifier = 0;  // stable number of the type's run-time description
  std::string external_name;
};

// The "Registered Types" table; empty text when there are no rows.
std::string registered_types_table(std::span<const RegisteredTypeRow> rows);

// The whole page. `selection` is the listed port type shown in detail, or
// null for the overview; `types_table` is appended after the listing.
std::string service_info_page(std::string_view module_name, std::string_view base_url,
                              std::span<const ListedPortType> listed,
                              const ListedPortType* selection, std::string_view types_table);

}  // namespace publishing
