#pragma once
// Sends one request through the in-process fake server to the publisher, the
// way the web module hands it over, and records what a client receives.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/web_module.h"
#include "publishing/WSDLHTMLPublish.h"
#include "tests/support/fake_server.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace publishing::testing {

struct Call {
  std::string path_info;
  std::string query;
  std::string method = "GET";
  std::string host = "example.org";
  std::string server_port = "80";
  std::string script_name = "/prjTarvel";
  // Further server variables (HTTPS, or headers as HTTP_...).
  std::vector<std::pair<std::string, std::string>> variables;
};

struct Reply {
  int status = 0;
  std::optional<std::string> content_type;  // nullopt: no Content-Type header
  std::string body;
  std::string status_text;   // as handed to the header call: "200 OK"
  std::string header_block;  // the header lines and the closing empty line
};

namespace detail {

inline support::FakeRequest ToFake(const Call& call) {
  support::FakeRequest fake;
  fake.method = call.method;
  fake.path_info = call.path_info;
  fake.query = call.query;
  fake.variables["HTTP_HOST"] = call.host;
  fake.variables["SERVER_PORT"] = call.server_port;
  fake.variables["SCRIPT_NAME"] = call.script_name;
  for (const auto& [name, value] : call.variables) fake.variables[name] = value;
  return fake;
}

inline Reply Recorded(const support::FakeServer& server) {
  Reply reply;
  reply.status = static_cast<int>(server.status_code());
  reply.status_text = server.status_text();
  reply.header_block = server.header_block();
  reply.body = server.body();
  constexpr std::string_view kField = "Content-Type: ";
  std::string_view block = reply.header_block;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = block.find("\r\n", at);
    const std::string_view line = block.substr(at, end - at);
    if (line.substr(0, kField.size()) == kField) reply.content_type = std::string(line.substr(kField.size()));
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return reply;
}

}  // namespace detail

// A request on a "wsdl*" path, as the web module's second pass hands it to
// the publisher; the response is then sent.
inline Reply Dispatch(TWSDLHTMLPublish& publisher, const Call& call) {
  support::FakeServer server(detail::ToFake(call));
  web::TWebRequest request(server.ecb());
  web::TWebResponse response(request);
  extension::TWebModule module;
  if (!publisher.DispatchRequest(module, request, response)) return Reply{};  // status 0: not handled
  response.SendResponse();
  return detail::Recorded(server);
}

// A request that the web module's default action hands to ServiceInfo.
// Failures leave as they would reach the web module.
inline Reply ServiceInfo(TWSDLHTMLPublish& publisher, const Call& call) {
  support::FakeServer server(detail::ToFake(call));
  web::TWebRequest request(server.ecb());
  web::TWebResponse response(request);
  extension::TWebActionItem sender("DefaultHandler", true, true, web::TMethodType::mtAny, "/");
  bool handled = false;
  publisher.ServiceInfo(sender, request, response, handled);
  if (!handled) return Reply{};
  response.SendResponse();
  return detail::Recorded(server);
}

}  // namespace publishing::testing
