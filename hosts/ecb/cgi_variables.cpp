/*
 * Fills the variable table from one request description, starting from an empty table, so whatever
 * else belongs in it has to be added afterwards. Values are passed on as given, except the length,
 * the TLS flags and the server name, which are worked out here.
 */
#include "hosts/ecb/cgi_variables.h"

#include <charconv>

namespace hosts::ecb {

std::string_view host_name_part(std::string_view host) {
  // Brackets are handled first because an IPv6 address has colons of its own: in "[::1]:8080" the
  // ']' is at index 4, so five characters are kept.
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) return host.substr(0, colon);
  return host;
}

void fill_cgi_variables(ServerVariables& v, const CgiRequest& r) {
  v.clear();
  v.add("SERVER_PROTOCOL", r.protocol);
  v.add("REQUEST_METHOD", r.method);
  v.add("URL", r.url);
  v.add("SCRIPT_NAME", r.script_name);
  v.add("PATH_INFO", r.path_info);
  v.add("PATH_TRANSLATED", r.path_translated);
  v.add("QUERY_STRING", r.query);
  v.add("CONTENT_TYPE", r.content_type);
  // A 64-bit count has at most 20 digits, so the conversion cannot run out of room.
  char length[24];
  auto [end, ec] = std::to_chars(length, length + sizeof length, r.content_length);
  (void)ec;
  v.add("CONTENT_LENGTH", std::string_view(length, static_cast<std::size_t>(end - length)));
  v.add("REMOTE_ADDR", r.remote_addr);
  v.add("REMOTE_HOST", r.remote_addr);
  v.add("REMOTE_PORT", r.remote_port);
  v.add("LOCAL_ADDR", r.local_addr);
  v.add("SERVER_PORT", r.local_port);
  v.add("SERVER_PORT_SECURE", r.secure ? "1" : "0");
  v.add("HTTPS", r.secure ? "on" : "off");
  v.add("SERVER_SOFTWARE", r.software);
  v.add("GATEWAY_INTERFACE", "CGI/1.1");
  v.add("SERVER_NAME", r.host.empty() ? r.local_addr : host_name_part(r.host));
}

}  // namespace hosts::ecb
