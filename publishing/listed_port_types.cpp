/*
 * Flattens the registry's entries into plain rows for the pages, replacing each parameter and
 * result type by its XML name. Entries are filtered and ordered first, then copied by one shared
 * lambda.
 */
#include "publishing/listed_port_types.h"

#include "service/invoke_registry.h"
#include "service/remotable_types.h"

namespace publishing {

std::vector<ListedPortType> listed_port_types() {
  const service::TRemotableTypeRegistry& types = service::RemTypeRegistry();
  std::vector<ListedPortType> listed;
  const service::InvRegIntfEntry* publisher = nullptr;
  auto add = [&](const service::InvRegIntfEntry& entry) {
    // This reference stays valid because nothing else is added to listed until the lambda returns.
    ListedPortType& pt = listed.emplace_back();
    pt.name = entry.Name;
    pt.namespace_uri = entry.Namespace;
    pt.documentation = entry.Documentation;
    pt.external_name = entry.ExtName;
    // An entry without interface information is still listed, with no operations.
    if (entry.Info == nullptr) return;
    pt.operations.reserve(entry.Info->operations.size());
    for (const service::TOperationInfo& op : entry.Info->operations) {
      ListedOperation& lo = pt.operations.emplace_back();
      lo.name = op.name;
      lo.has_result = op.result.has_value();
      // An operation without a result leaves result_type empty, so has_result tells the two cases
      // apart.
      if (op.result) lo.result_type = types.TypeOf(*op.result).name;
      lo.parameters.reserve(op.params.size());
      for (const service::TParamInfo& p : op.params)
        lo.parameters.push_back({p.name, types.TypeOf(p.type).name});
    }
  };
  for (const service::InvRegIntfEntry* entry : service::InvRegistry().GetInterfaces()) {
    if (entry->Impl == nullptr) continue;
    if (entry->Name == "IWSDLPublish") {
      publisher = entry;  // always listed last
      continue;
    }
    add(*entry);
  }
  if (publisher != nullptr) add(*publisher);
  return listed;
}

}  // namespace publishing
