#include "service/inquire_v1.h"

#include "service/invoke_registry.h"

namespace service {

// The entry is there for the lookups and the lists; with no implementing
// class no operation of it is ever invoked, so its operation table is empty.
const TInterfaceInfo& InquireSoapInfo() {
  static const TInterfaceInfo info{"InquireSoap", "inquire_v1", IID_InquireSoap, {}};
  return info;
}

void RegisterInquireSoap(TInvokableClassRegistry& registry) {
  registry.RegisterInterface(InquireSoapInfo(), "urn:uddi-org:api", "UTF-8");
  registry.RegisterDefaultSOAPAction(InquireSoapInfo(), "");
  registry.RegisterInvokeOptions(InquireSoapInfo(), TIntfInvokeOption::ioDocument);
  registry.RegisterInvokeOptions(InquireSoapInfo(), TIntfInvokeOption::ioLiteral);
}

}  // namespace service
