/*
 * Registers the port types in a fixed order, on a given registry or once on the process-wide one.
 */
#include "extension/startup.h"

#include <mutex>

#include "publishing/WSDLPub.h"
#include "service/inquire_v1.h"
#include "service/wsTarvelImpl.h"

namespace extension {

void register_all(service::TInvokableClassRegistry& registry) {
  service::RegisterInquireSoap(registry);
  publishing::RegisterWSDLPub(registry);
  service::RegisterwsTarvel(registry);
}

void register_invokables() {
  static std::once_flag once;
  // If a registration throws, the flag stays unset and a later call starts over.
  std::call_once(once, [] { register_all(service::InvRegistry()); });
}

}  // namespace extension
