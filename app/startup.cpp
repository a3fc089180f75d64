/*
 * Keeps the registration order in one function, so a registry that a caller passes in gets the
 * same entries as the process-wide one.
 */
#include "app/startup.h"

#include <mutex>

#include "app/wsTarvelImpl.h"
#include "publishing/WSDLPub.h"
#include "service/inquire_v1.h"

namespace app {

void register_all(service::TInvokableClassRegistry& registry) {
  service::RegisterInquireSoap(registry);
  publishing::RegisterWSDLPub(registry);
  RegisterwsTarvel(registry);
}

void register_invokables() {
  static std::once_flag once;
  std::call_once(once, [] { register_all(service::InvRegistry()); });
}

}  // namespace app
