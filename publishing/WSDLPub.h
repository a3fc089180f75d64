#pragma once
// IWSDLPublish, the publisher's own port type served through the SOAP
// endpoint, and its implementation TWSDLPublish.
#include <string>
#include <vector>

#include "service/intf_info.h"
#include "service/invokable.h"
#include "service/invoke_registry.h"

namespace publishing {

inline constexpr service::TGUID IID_IWSDLPublish = service::TGUID::Parse("{ECD820DD-F242-11D4-928A-00C04F990435}");

class IWSDLPublish : public service::IInvokable {
 public:
  // The Name of every registered port type, in registry order.
  virtual std::vector<std::string> GetPortTypeList() = 0;
  // The WSDL of the port type of that name (ASCII case ignored), generated
  // with an empty target namespace and no ports; empty when none matches.
  virtual std::string GetWSDLForPortType(const std::string& PortType) = 0;
  // The distinct namespaces of the remotable type mappings.
  virtual std::vector<std::string> GetTypeSystemsList() = 0;
  // An XML Schema text for the mappings under that namespace, or empty.
  virtual std::string GetXSDForTypeSystem(const std::string& TypeSystem) = 0;
};

const service::TInterfaceInfo& IWSDLPublishInfo();

class TWSDLPublish final : public service::TInvokableClass, public IWSDLPublish {
 public:
  explicit TWSDLPublish(const service::TInvokableClassRegistry& registry = service::InvRegistry())
      : registry_(registry) {}
  std::vector<std::string> GetPortTypeList() override;
  std::string GetWSDLForPortType(const std::string& PortType) override;
  std::vector<std::string> GetTypeSystemsList() override;
  std::string GetXSDForTypeSystem(const std::string& TypeSystem) override;

  service::IInvokable* GetInterface(const service::TGUID& iid) noexcept override;

  static const service::TInvokableClassInfo& ClassInfo();

 private:
  const service::TInvokableClassRegistry& registry_;
};

// Enters IWSDLPublish (namespace, documentation, default SOAPAction) and
// TWSDLPublish.
void RegisterWSDLPub(service::TInvokableClassRegistry& registry);

}  // namespace publishing
