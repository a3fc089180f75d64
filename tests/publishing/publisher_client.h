#pragma once
// Sends one request to the publisher and records what a client would get.
#include <optional>
#include <string>

#include "publishing/WSDLHTMLPublish.h"

namespace publishing::testing {

struct Call {
  std::string path_info;
  std::string query;
  std::string method = "GET";
  std::string host = "example.org";
  std::string server_port = "80";
  std::string script_name = "/prjTarvel";
};

struct Reply {
  int status = 0;
  std::optional<std::string> content_type;  // nullopt: no Content-Type header
  std::string body;
};

// A request on a "wsdl*" path, as the web module hands it to the publisher.
Reply Dispatch(TWSDLHTMLPublish& publisher, const Call& call);
// A request the web module's default action hands to ServiceInfo. Failures
// leave as they would reach the web module.
Reply ServiceInfo(TWSDLHTMLPublish& publisher, const Call& call);

}  // namespace publishing::testing

// ---- interim: straight to the publisher's answers, until the request
// objects exist.
#include <charconv>

#include "platform/rtl/exception.h"
#include "publishing/publisher_answers.h"

namespace publishing::testing {
namespace detail {

class CallRequest final : public PublisherRequest {
 public:
  explicit CallRequest(const Call& call) : call_(call) {}
  std::string_view PathInfo() override { return call_.path_info; }
  std::string Host() override { return call_.host; }
  long long ServerPort() override {
    long long v = 0;
    const auto& t = call_.server_port;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size())
      throw platform::rtl::EConvertError("'" + t + "' is not a valid integer value");
    return v;
  }
  std::string ScriptName() override { return call_.script_name; }
  std::string QueryField(std::string_view name) override {
    std::string_view q = call_.query;
    while (!q.empty()) {
      const std::size_t amp = q.find('&');
      std::string_view entry = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < eq; ++i)
        same = same && std::tolower((unsigned char)entry[i]) == std::tolower((unsigned char)name[i]);
      if (!same) continue;
      std::string value(entry.substr(eq + 1));
      if (value.size() >= 3 && value.compare(value.size() - 3, 3, "%20") == 0) value.replace(value.size() - 3, 3, " ");
      return value;
    }
    return {};
  }

 private:
  const Call& call_;
};

}  // namespace detail

inline Reply Dispatch(TWSDLHTMLPublish& publisher, const Call& call) {
  detail::CallRequest request(call);
  PublisherAnswer a = answer_wsdl_path(publisher, request);
  Reply r{a.status, std::nullopt, a.content};
  if (!a.content_type.empty()) r.content_type = a.content_type;
  return r;
}

inline Reply ServiceInfo(TWSDLHTMLPublish& publisher, const Call& call) {
  detail::CallRequest request(call);
  PublisherAnswer a = answer_service_info(publisher, request);
  return Reply{a.status, a.content_type.empty() ? std::string("text/html") : a.content_type, a.content};
}

}  // namespace publishing::testing
