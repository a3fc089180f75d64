#pragma once
// The start-up registrations of the invocation registry, in their order:
// InquireSoap, IWSDLPublish with TWSDLPublish, IwsTarvel with TwsTarvel.
#include "service/invoke_registry.h"

namespace publishing {

// Runs every registration on `registry` (for tests that want their own).
void RegisterAll(service::TInvokableClassRegistry& registry);

// Runs them on the process-wide registry exactly once, however often and from
// however many threads it is called. Call it at load, before the first
// request.
void RegisterInvokables();

}  // namespace publishing
