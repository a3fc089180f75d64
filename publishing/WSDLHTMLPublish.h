#pragma once
// The WSDL publisher of the web module (its component WSDLHTMLPublish1).
// It answers every request whose path info matches "wsdl*", any method: the
// WSDL document of a port type, the listing of the published port types,
// 403 for administration paths, and an empty answer for anything else. Its
// ServiceInfo operation writes the service information page and the
// WS-Inspection document for the web module's default action.
#include <string>
#include <string_view>

#include "web/web_dispatch.h"

namespace publishing {

enum class TPublishOption : unsigned {
  // Publish every address with the https scheme whatever the server port.
  poPublishLocationAsSecure = 1u << 0,
};

// A set of TPublishOption.
class TPublishOptions {
 public:
  constexpr TPublishOptions() = default;
  constexpr TPublishOptions(std::initializer_list<TPublishOption> options) {
    for (TPublishOption o : options) bits_ |= static_cast<unsigned>(o);
  }
  constexpr bool Contains(TPublishOption o) const { return (bits_ & static_cast<unsigned>(o)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }

 private:
  unsigned bits_ = 0;
};

// The target namespace of every generated WSDL document, both as the stored
// setting and as the built-in value used when the setting is empty.
inline constexpr std::string_view kDefaultTargetNamespace = "http://tempuri.org/";

class TWSDLHTMLPublish final : public web::IWebDispatch {
 public:
  // With the stored settings of the web module: path "wsdl*", any method,
  // enabled, administration off, the default target namespace, no publish
  // options, and the extension's own library file as module path.
  TWSDLHTMLPublish();

  // web::IWebDispatch
  bool Enabled() const override { return true; }
  web::TMethodType MethodType() const override { return web::TMethodType::mtAny; }
  std::string_view PathInfo() const override { return "wsdl*"; }
  // Answers every "wsdl*" path and always reports it handled; a failure
  // becomes the publisher's error page.
  bool DispatchRequest(web::TWebSender& sender, web::TWebRequest& request,
                       web::TWebResponse& response) override;

  // The web module's default action: the service information page, or the
  // WS-Inspection document for the path info "/inspection.wsil" (any case).
  // Failures other than those of the registered types table are not caught.
  void ServiceInfo(web::TWebSender& Sender, web::TWebRequest& Request,
                   web::TWebResponse& Response, bool& Handled);

  // With administration off every administration path answers 403 and the
  // port configuration file is never written. This publisher offers no
  // administration pages, so administration paths answer 403 either way.
  bool AdminEnabled() const { return admin_enabled_; }
  void SetAdminEnabled(bool enabled) { admin_enabled_ = enabled; }

  const std::string& TargetNamespace() const { return target_namespace_; }
  void SetTargetNamespace(std::string uri) { target_namespace_ = std::move(uri); }
  // The setting, or the built-in default when it is empty.
  std::string_view EffectiveTargetNamespace() const;

  TPublishOptions PublishOptions() const { return publish_options_; }
  void SetPublishOptions(TPublishOptions options) { publish_options_ = options; }

  // The library file whose name titles the pages ("prjTarvel") and beside
  // which the port configuration file lies. Set once, when the library loads
  // (tests point it at a directory of their own).
  const std::string& ModulePath() const { return module_path_; }
  void SetModulePath(std::string path);
  const std::string& ModuleName() const { return module_name_; }
  // Full path of the module without extension + "_WSDLADMIN.INI".
  const std::string& PortConfigPath() const { return port_config_path_; }

 private:
  bool admin_enabled_ = false;
  std::string target_namespace_{kDefaultTargetNamespace};
  TPublishOptions publish_options_;
  std::string module_path_;
  std::string module_name_;
  std::string port_config_path_;
};

}  // namespace publishing
