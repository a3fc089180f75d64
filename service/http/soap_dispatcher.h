#pragma once
// The SOAP endpoint of the web module (its component HTTPSoapDispatcher1):
// takes POST requests on "soap*", reads the body, has its invoker answer it
// and writes the reply. Failures outside the invoker become a fixed-text
// fault with status 500.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/http/soap_http_dispatch.h"
#include "web/web_dispatch.h"

namespace service::http {

// The dispatcher-level fault for `message`, byte for byte.
std::string DispatcherFault(std::string_view message);

class THTTPSoapDispatcher final : public web::IWebDispatch {
 public:
  // A body larger than this is refused with the dispatcher-level fault
  // before it is read.
  static constexpr std::int64_t kDefaultMaxRequestSize = 16 * 1024 * 1024;

  THTTPSoapDispatcher() = default;

  // The invoker that answers the envelopes (not owned).
  IHTTPSoapDispatch* Dispatcher = nullptr;

  std::int64_t MaxRequestSize() const noexcept { return max_request_size_; }
  void SetMaxRequestSize(std::int64_t bytes) noexcept { max_request_size_ = bytes; }

  // web::IWebDispatch: POST on "soap*", always enabled.
  bool Enabled() const override { return true; }
  web::TMethodType MethodType() const override { return web::TMethodType::mtPost; }
  std::string_view PathInfo() const override { return "soap*"; }
  // Answers with the reply envelope or a fault and reports handled; not
  // handled only when something other than an exception object was thrown.
  bool DispatchRequest(web::TWebSender& sender, web::TWebRequest& request,
                       web::TWebResponse& response) override;

  // The request body: the delivered bytes, then ReadClient until
  // Content-Length bytes are held. Fails with "Stream read error" when the
  // server runs dry first.
  std::string ReadBody(web::TWebRequest& request) const;

 private:
  std::int64_t max_request_size_ = kDefaultMaxRequestSize;
};

}  // namespace service::http
