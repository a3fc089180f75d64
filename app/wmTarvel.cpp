#include "app/wmTarvel.h"

namespace app {

// The stored description of WebModule1: the action item DefaultHandler,
// then the three components in their creation order, each component that
// takes requests itself joining the dispatch list as it is created.
// OldCreateOrder is False and no BeforeDispatch, AfterDispatch or
// OnException handler is assigned.
TWebModule1::TWebModule1() {
  AddAction(extension::TWebActionItem(
      "DefaultHandler", true, true, web::TMethodType::mtAny, "/",
      [this](extension::TWebActionItem& Sender, web::TWebRequest& Request, web::TWebResponse& Response, bool& Handled) {
        WebModule1DefaultHandlerAction(Sender, Request, Response, Handled);
      }));

  HTTPSoapDispatcher1 = std::make_unique<service::http::THTTPSoapDispatcher>();
  AddDispatcher(*HTTPSoapDispatcher1);

  HTTPSoapMoxterInvoker1 = std::make_unique<service::http::THTTPSoapMoxterInvoker>();
  HTTPSoapMoxterInvoker1->Converter.Options = {service::TSOAPConvertOption::soSendMultiRefObj,
                                               service::TSOAPConvertOption::soTryAllSchema};

  WSDLHTMLPublish1 = std::make_unique<publishing::TWSDLHTMLPublish>();
  WSDLHTMLPublish1->SetAdminEnabled(false);
  WSDLHTMLPublish1->SetTargetNamespace(std::string(publishing::kDefaultTargetNamespace));
  WSDLHTMLPublish1->SetPublishOptions({});
  AddDispatcher(*WSDLHTMLPublish1);

  // Links are resolved once every component exists.
  HTTPSoapDispatcher1->Dispatcher = HTTPSoapMoxterInvoker1.get();
}

TWebModule1::~TWebModule1() = default;

void TWebModule1::WebModule1DefaultHandlerAction(extension::TWebActionItem& Sender, web::TWebRequest& Request,
                                                 web::TWebResponse& Response, bool& Handled) {
  WSDLHTMLPublish1->ServiceInfo(Sender, Request, Response, Handled);
}

}  // namespace app
