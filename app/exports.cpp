// The three exports of prjTarvel.so; nothing else is visible.
#include <memory>

#include "app/startup.h"
#include "app/wmTarvel.h"
#include "extension/isapi_application.h"
#include "platform/isapi/isapi.h"
#include "service/remotable_types.h"

#define TARVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The application object, created while the library loads: the service
// registrations first, then TWebModule1 as the one web module class.
struct Startup {
  Startup() {
    // The type registry is created before the application object so that it
    // outlives every module set at unload.
    service::RemTypeRegistry();
    app::register_invokables();
    application.RegisterWebModuleClass([] { return std::make_unique<app::TWebModule1>(); });
  }
  extension::TISAPIApplication application;
};

Startup startup;

}  // namespace

TARVEL_EXPORT BOOL32 GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  return startup.application.GetExtensionVersion(pVer);
}

TARVEL_EXPORT uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  return startup.application.HttpExtensionProc(pECB);
}

TARVEL_EXPORT BOOL32 TerminateExtension(uint32_t dwFlags) { return startup.application.TerminateExtension(dwFlags); }
