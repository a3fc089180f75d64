/*
 * Sets up a web module that answers SOAP calls and publishes service descriptions. The constructor
 * turns one table into action items and walks a second to create the components, then links the
 * SOAP dispatcher to its invoker. Requests then reach the code through the base class: by way of
 * the dispatch list, or through the default action, which hands them to the publisher.
 */
#include "extension/wmTarvel.h"

#include <array>
#include <string_view>

namespace extension {
namespace {

// The stored description of WebModule1. OldCreateOrder is False and no
// BeforeDispatch, AfterDispatch or OnException handler is assigned.
struct ActionDescription {
  std::string_view name;
  bool is_default;
  bool enabled;
  TMethodType method_type;
  std::string_view path_info;
  // A member pointer names no object, so the table can be constexpr; the constructor binds it to
  // the module.
  void (TWebModule1::*on_action)(TWebActionItem&, TWebRequest&, TWebResponse&, bool&);
};

// The mask "/" has no "*", so it matches that path alone; a request for "/x" gets here only as the
// default action, after the dispatch list.
constexpr std::array kActions{
    ActionDescription{"DefaultHandler", true, true, TMethodType::mtAny, "/",
                      &TWebModule1::WebModule1DefaultHandlerAction},
};

// Each value needs an entry in kComponents and a case in the constructor, which later dereferences
// HTTPSoapDispatcher1 unchecked.
enum class Component { HTTPSoapDispatcher1, HTTPSoapMoxterInvoker1, WSDLHTMLPublish1 };

// Creation order; each component that takes requests itself joins the
// dispatch list as it is added.
constexpr std::array kComponents{Component::HTTPSoapDispatcher1, Component::HTTPSoapMoxterInvoker1,
                                 Component::WSDLHTMLPublish1};

}  // namespace

TWebModule1::TWebModule1() {
  for (const ActionDescription& a : kActions) {
    // Capturing this is sound because the module cannot be copied or moved.
    THTTPMethodEvent handler = [this, method = a.on_action](TWebActionItem& sender, TWebRequest& request,
                                                            TWebResponse& response, bool& handled) {
      (this->*method)(sender, request, response, handled);
    };
    AddAction(TWebActionItem(std::string(a.name), a.is_default, a.enabled, a.method_type, std::string(a.path_info),
                             std::move(handler)));
  }
  for (Component c : kComponents) {
    switch (c) {
      case Component::HTTPSoapDispatcher1:
        HTTPSoapDispatcher1 = std::make_unique<service::http::THTTPSoapDispatcher>();
        // The list keeps only a pointer, so the member must hold this same object while requests
        // are dispatched.
        AddDispatcher(*HTTPSoapDispatcher1);
        break;
      // Not added to the dispatch list: it is reached through the dispatcher's link.
      case Component::HTTPSoapMoxterInvoker1:
        HTTPSoapMoxterInvoker1 = std::make_unique<service::http::THTTPSoapMoxterInvoker>();
        HTTPSoapMoxterInvoker1->Converter.Options = {service::TSOAPConvertOption::soSendMultiRefObj,
                                                     service::TSOAPConvertOption::soTryAllSchema};
        break;
      case Component::WSDLHTMLPublish1:
        WSDLHTMLPublish1 = std::make_unique<publishing::TWSDLHTMLPublish>();
        WSDLHTMLPublish1->SetAdminEnabled(false);
        WSDLHTMLPublish1->SetTargetNamespace(std::string(publishing::kDefaultTargetNamespace));
        WSDLHTMLPublish1->SetPublishOptions({});
        AddDispatcher(*WSDLHTMLPublish1);
        break;
    }
  }
  // Links are resolved once every component exists.
  HTTPSoapDispatcher1->Dispatcher = HTTPSoapMoxterInvoker1.get();
}

TWebModule1::~TWebModule1() = default;

// Handled arrives as true, so the request counts as handled unless it is cleared here.
void TWebModule1::WebModule1DefaultHandlerAction(TWebActionItem& Sender, TWebRequest& Request,
                                                 TWebResponse& Response, bool& Handled) {
  WSDLHTMLPublish1->ServiceInfo(Sender, Request, Response, Handled);
}

}  // namespace extension
