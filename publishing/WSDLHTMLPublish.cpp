#include "publishing/WSDLHTMLPublish.h"

#include "platform/rtl/ascii.h"
#include "publishing/module_name.h"
#include "publishing/publisher_answers.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace publishing {
namespace {

// The request items the publisher reads, taken from the request object.
class WebRequestItems final : public PublisherRequest {
 public:
  explicit WebRequestItems(web::TWebRequest& request) : request_(request) {}
  std::string_view PathInfo() override { return request_.PathInfo(); }
  std::string Host() override { return request_.Host(); }
  long long ServerPort() override { return request_.ServerPort(); }
  bool OverTls() override {
    const auto https = request_.server_variable("HTTPS");
    return https && platform::rtl::ascii_iequals(*https, "on");
  }
  std::string ScriptName() override { return request_.ScriptName(); }
  std::string QueryField(std::string_view name) override { return request_.QueryFieldValue(name); }

 private:
  web::TWebRequest& request_;
};

}  // namespace

TWSDLHTMLPublish::TWSDLHTMLPublish() { SetModulePath(own_module_path()); }

// The two derived fields are computed only here, which keeps them in step with the path:
// "/srv/a.so" gives "a" and "/srv/a_WSDLADMIN.INI".
void TWSDLHTMLPublish::SetModulePath(std::string path) {
  module_path_ = std::move(path);
  module_name_ = module_name_of(module_path_);
  port_config_path_ = port_config_path_of(module_path_);
}

std::string_view TWSDLHTMLPublish::EffectiveTargetNamespace() const {
  return target_namespace_.empty() ? kDefaultTargetNamespace : std::string_view(target_namespace_);
}

bool TWSDLHTMLPublish::DispatchRequest(web::TWebSender&, web::TWebRequest& request,
                                       web::TWebResponse& response) {
  WebRequestItems items(request);
  PublisherAnswer answer = answer_wsdl_path(*this, items);
  response.SetStatusCode(answer.status);
  response.ContentType = std::move(answer.content_type);
  response.SetContent(std::move(answer.content));
  return true;
}

void TWSDLHTMLPublish::ServiceInfo(web::TWebSender&, web::TWebRequest& Request,
                                   web::TWebResponse& Response, bool& Handled) {
  WebRequestItems items(Request);
  PublisherAnswer answer = answer_service_info(*this, items);
  // DispatchRequest overwrites the type even with an empty one; here the response keeps its own
  // type when the answer names none, as for the information page.
  if (!answer.content_type.empty()) Response.ContentType = std::move(answer.content_type);
  Response.SetContent(std::move(answer.content));
  Handled = true;
}

}  // namespace publishing
