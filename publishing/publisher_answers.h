#pragma once
// What the publisher answers, worked out from the few request items it reads,
// before anything is written to the response.
#include <string>
#include <string_view>

namespace publishing {

class TWSDLHTMLPublish;

// The request items the publisher reads. Each is read when the answer needs
// it; ServerPort fails for a port that is not a number, and QueryField fails
// when the query cannot be decoded. OverTls: the server says the request
// came over TLS (its variable HTTPS is "on").
class PublisherRequest {
 public:
  virtual ~PublisherRequest() = default;
  virtual std::string_view PathInfo() = 0;
  virtual std::string Host() = 0;
  virtual long long ServerPort() = 0;
  virtual bool OverTls() = 0;
  virtual std::string ScriptName() = 0;
  virtual std::string QueryField(std::string_view name) = 0;
};

struct PublisherAnswer {
  int status = 200;
  std::string content_type = "text/html";  // empty: no Content-Type header
  std::string content;
};

// The answer to a "wsdl*" path. Never fails: a failure becomes the
// publisher's error page.
PublisherAnswer answer_wsdl_path(const TWSDLHTMLPublish& publisher, PublisherRequest& request);

// The service information page, or the WS-Inspection document for the path
// info "/inspection.wsil" (any case). Failures other than those of the
// registered types table leave here. The content type is set only for the
// WS-Inspection document (empty otherwise: the response keeps its own).
PublisherAnswer answer_service_info(const TWSDLHTMLPublish& publisher, PublisherRequest& request);

}  // namespace publishing
