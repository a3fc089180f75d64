/*
 * Makes the publisher callable as a port type of its own service. The operation table pairs each
 * operation's name and parameter types with a small call function, which finds IWSDLPublish on the
 * instance, unpacks the arguments and wraps the result as a TValue. The operations themselves read
 * the registries afresh on each call. RegisterWSDLPub has to run before the interface can be found
 * in the registry it is given.
 */
#include "publishing/WSDLPub.h"

#include "publishing/wsdl_document.h"
#include "service/remotable_types.h"
#include "service/soap_exceptions.h"

namespace publishing {

using service::TInvokableClass;
using service::TTypeKind;
using service::TValue;

namespace {
// The cast down is valid because GetInterface returns a pointer to the IWSDLPublish part for this
// IID; a class without the interface gives null and ends in the exception.
IWSDLPublish& Intf(TInvokableClass& instance) {
  auto* intf = static_cast<IWSDLPublish*>(instance.GetInterface(IID_IWSDLPublish));
  if (!intf) throw service::Exception("Invokable class does not implement IWSDLPublish");
  return *intf;
}
TValue CallGetPortTypeList(TInvokableClass& i, std::span<TValue>) { return Intf(i).GetPortTypeList(); }
// The argument is read unchecked by position, so the caller must pass the one string that the
// table below declares; a TValue holding another type makes std::get throw.
TValue CallGetWSDLForPortType(TInvokableClass& i, std::span<TValue> p) {
  return Intf(i).GetWSDLForPortType(std::get<std::string>(p[0]));
}
TValue CallGetTypeSystemsList(TInvokableClass& i, std::span<TValue>) { return Intf(i).GetTypeSystemsList(); }
TValue CallGetXSDForTypeSystem(TInvokableClass& i, std::span<TValue> p) {
  return Intf(i).GetXSDForTypeSystem(std::get<std::string>(p[0]));
}
}  // namespace

const service::TInterfaceInfo& IWSDLPublishInfo() {
  using service::TParamFlag;
  // Built on the first call and kept for the process, so references to it stay valid. Parameter
  // lists here must agree with what the call functions unpack.
  static const service::TInterfaceInfo info{
      "IWSDLPublish",
      "WSDLPub",
      IID_IWSDLPublish,
      {
          {"GetPortTypeList", {}, TTypeKind::WideStringDynArray, &CallGetPortTypeList},
          {"GetWSDLForPortType",
           {{"PortType", TTypeKind::WideString, TParamFlag::pfConst}},
           TTypeKind::WideString,
           &CallGetWSDLForPortType},
          {"GetTypeSystemsList", {}, TTypeKind::WideStringDynArray, &CallGetTypeSystemsList},
          {"GetXSDForTypeSystem",
           {{"TypeSystem", TTypeKind::WideString, TParamFlag::pfConst}},
           TTypeKind::WideString,
           &CallGetXSDForTypeSystem},
      },
  };
  return info;
}

std::vector<std::string> TWSDLPublish::GetPortTypeList() {
  std::vector<std::string> names;
  for (const auto* e : registry_.GetInterfaces()) names.push_back(e->Name);
  return names;
}

std::string TWSDLPublish::GetWSDLForPortType(const std::string& PortType) {
  const auto* entry = registry_.FindByName(PortType);
  // An unknown name is answered with an empty string, not an exception.
  if (!entry) return {};
  // Reached through the endpoint, the publisher carries no settings of its
  // own: no target namespace, no ports.
  return GenerateWSDL(*entry, {}, {}, registry_);
}

// The type mappings come from the process-wide type registry, not from registry_.
std::vector<std::string> TWSDLPublish::GetTypeSystemsList() { return service::RemTypeRegistry().GetNamespaces(); }

std::string TWSDLPublish::GetXSDForTypeSystem(const std::string& TypeSystem) {
  return GenerateXSDForTypeSystem(TypeSystem);
}

service::IInvokable* TWSDLPublish::GetInterface(const service::TGUID& iid) noexcept {
  // Converting through IWSDLPublish picks the right base part of the object, which Intf relies on
  // when it casts back.
  if (iid == IID_IWSDLPublish) return static_cast<IWSDLPublish*>(this);
  return nullptr;
}

const service::TInvokableClassInfo& TWSDLPublish::ClassInfo() {
  // The factory passes no arguments, so an instance made through it reads the InvRegistry()
  // default, whichever registry the class was entered in.
  static const service::TInvokableClassInfo info{
      "TWSDLPublish", nullptr, {IID_IWSDLPublish},
      [] { return service::TInvokableRef<>(service::MakeInvokable<TWSDLPublish>()); }};
  return info;
}

void RegisterWSDLPub(service::TInvokableClassRegistry& registry) {
  const std::string ns(service::kPlatformTypesNamespace);
  registry.RegisterInterface(IWSDLPublishInfo(), ns, "", "Lists all the PortTypes published by this Service");
  registry.RegisterDefaultSOAPAction(IWSDLPublishInfo(), ns + "-IWSDLPublish");
  registry.RegisterInvokableClass(TWSDLPublish::ClassInfo());
}

}  // namespace publishing
