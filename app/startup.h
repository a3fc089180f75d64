#pragma once
// What this library publishes, registered while it loads: the invocation
// registry's port types in their order (InquireSoap, IWSDLPublish with
// TWSDLPublish, IwsTarvel with TwsTarvel).
#include "service/invoke_registry.h"

namespace app {

// Runs every registration on `registry` (for tests that want their own).
void register_all(service::TInvokableClassRegistry& registry);

// Runs them on the process-wide registry exactly once, however often and from
// however many threads it is called. Called at load, before the first
// request.
void register_invokables();

}  // namespace app
