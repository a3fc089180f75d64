#pragma once
// The CGI-style server variables of one request, filled in one place for
// every host: each host describes its request in a CgiRequest, from what it
// has (a parsed request line, httpd's request_rec), and this fills the
// variables from it. The request headers (HTTP_<NAME>) and the identity
// variables (identity.h) are added after it.
#include <cstdint>
#include <string_view>

#include "hosts/ecb/server_variables.h"

namespace hosts::ecb {

struct CgiRequest {
  std::string_view protocol;  // "HTTP/1.1"
  std::string_view method;
  std::string_view url;          // the path of the target, without the query
  std::string_view script_name;  // the mount ("" for "/")
  std::string_view path_info;    // what follows it
  std::string_view path_translated;
  std::string_view query;  // without the '?'
  std::string_view content_type;
  uint64_t content_length = 0;
  std::string_view remote_addr, remote_port;
  std::string_view local_addr, local_port;  // local_port: SERVER_PORT as the host reports it
  bool secure = false;                      // over TLS
  std::string_view software;                // SERVER_SOFTWARE
  // The Host field's value, or the authority of an absolute-form target;
  // empty when the request has neither.
  std::string_view host;
};

// Clears v and sets SERVER_PROTOCOL, REQUEST_METHOD, URL, SCRIPT_NAME,
// PATH_INFO, PATH_TRANSLATED, QUERY_STRING, CONTENT_TYPE, CONTENT_LENGTH,
// REMOTE_ADDR, REMOTE_HOST (the address: no name is looked up), REMOTE_PORT,
// LOCAL_ADDR, SERVER_PORT, SERVER_PORT_SECURE, HTTPS, SERVER_SOFTWARE,
// GATEWAY_INTERFACE and SERVER_NAME (the host without its port, or the local
// address when the request names none), in that order.
void fill_cgi_variables(ServerVariables& v, const CgiRequest& r);

// The host name of a Host value: "[::1]:8080" -> "[::1]", "x:80" -> "x".
std::string_view host_name_part(std::string_view host);

}  // namespace hosts::ecb
