#include "publishing/WSDLHTMLPublish.h"

#include "platform/rtl/exception.h"
#include "publishing/module_name.h"

namespace publishing {

TWSDLHTMLPublish::TWSDLHTMLPublish() { SetModulePath(own_module_path()); }

void TWSDLHTMLPublish::SetModulePath(std::string path) {
  module_path_ = std::move(path);
  module_name_ = module_name_of(module_path_);
  port_config_path_ = port_config_path_of(module_path_);
}

std::string_view TWSDLHTMLPublish::EffectiveTargetNamespace() const {
  return target_namespace_.empty() ? kDefaultTargetNamespace : std::string_view(target_namespace_);
}

// Interim: the answers are wired to the request and response objects as soon
// as those exist; until then every call fails loudly.
bool TWSDLHTMLPublish::DispatchRequest(extension::TWebModule&, extension::TWebRequest&,
                                       extension::TWebResponse&) {
  throw platform::rtl::Exception("WSDL publisher not wired to the request objects yet");
}

void TWSDLHTMLPublish::ServiceInfo(extension::TWebActionItem&, extension::TWebRequest&,
                                   extension::TWebResponse&, bool&) {
  throw platform::rtl::Exception("Service information page not wired to the request objects yet");
}

}  // namespace publishing
