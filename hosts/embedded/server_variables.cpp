#include "hosts/embedded/server_variables.h"

#include <charconv>

namespace hosts::embedded {
namespace http = boost::beast::http;

void fill_server_variables(ecb::ServerVariables& v, const RequestHead& head, const RequestVariables& r) {
  v.clear();
  v.add("SERVER_PROTOCOL", r.protocol);
  v.add("REQUEST_METHOD", r.method);
  v.add("URL", r.target.url);
  v.add("SCRIPT_NAME", r.target.script_name);
  v.add("PATH_INFO", r.target.path_info);
  v.add("PATH_TRANSLATED", r.path_translated);
  v.add("QUERY_STRING", r.target.query);
  v.add("CONTENT_TYPE", r.content_type);
  char len[24];
  auto [end, ec] = std::to_chars(len, len + sizeof len, r.content_length);
  (void)ec;
  v.add("CONTENT_LENGTH", std::string_view(len, static_cast<std::size_t>(end - len)));
  const ConnectionAddresses& a = r.addresses;
  v.add("REMOTE_ADDR", a.remote_addr);
  v.add("REMOTE_HOST", a.remote_addr);
  v.add("REMOTE_PORT", a.remote_port);
  v.add("LOCAL_ADDR", a.local_addr);
  v.add("SERVER_PORT", a.local_port);
  v.add("SERVER_PORT_SECURE", "0");
  v.add("HTTPS", "off");
  v.add("SERVER_SOFTWARE", "isapi-host/1.0.0");
  v.add("GATEWAY_INTERFACE", "CGI/1.1");
  std::string_view host = head[http::field::host];
  std::string_view server_name = host.empty() ? std::string_view(a.local_addr) : host;
  if (!server_name.empty() && server_name.front() == '[') {
    server_name = server_name.substr(0, server_name.find(']') + 1);
  } else if (auto colon = server_name.rfind(':'); colon != std::string_view::npos) {
    server_name = server_name.substr(0, colon);
  }
  v.add("SERVER_NAME", server_name);
  for (std::size_t i = 0; i < head.field_count(); ++i) {
    const RequestHead::Field field = head.field(i);
    v.add_header(field.name, field.value);
  }
}

}  // namespace hosts::embedded
