/*
 * Fills an invocation registry in a fixed order, on a given registry or once on the shared one.
 */
#include "publishing/startup.h"

#include <mutex>

#include "publishing/WSDLPub.h"

namespace publishing {

void RegisterAll(service::TInvokableClassRegistry& registry) {
  service::RegisterInquireSoap(registry);
  RegisterWSDLPub(registry);
  service::RegisterwsTarvel(registry);
}

void RegisterInvokables() {
  static std::once_flag once;
  // If a registration throws, the flag stays unset and the next call starts again from the first.
  std::call_once(once, [] { RegisterAll(service::InvRegistry()); });
}

}  // namespace publishing
