#pragma once
// TWebModule1 (object WebModule1): the one web module of prjTarvel. POST on
// "soap*" goes to the SOAP dispatcher, any method on "wsdl*" to the WSDL
// publisher, and everything else to the default action, which answers with
// the service information page.
#include <memory>

#include "extension/web_module.h"
#include "publishing/WSDLHTMLPublish.h"
#include "service/http/soap_dispatcher.h"
#include "service/http/soap_invoker.h"

namespace app {

class TWebModule1 final : public extension::TWebModule {
 public:
  // Builds the module from its stored description: the action item
  // DefaultHandler, then the components in their creation order.
  TWebModule1();
  ~TWebModule1() override;

  std::unique_ptr<service::http::THTTPSoapDispatcher> HTTPSoapDispatcher1;
  std::unique_ptr<service::http::THTTPSoapMoxterInvoker> HTTPSoapMoxterInvoker1;
  std::unique_ptr<publishing::TWSDLHTMLPublish> WSDLHTMLPublish1;

  // OnAction of DefaultHandler.
  void WebModule1DefaultHandlerAction(extension::TWebActionItem& Sender, web::TWebRequest& Request,
                                      web::TWebResponse& Response, bool& Handled);
};

}  // namespace app
