#pragma once
// The server variables isapi-host offers for one request, filled from the
// parsed request and the connection's addresses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/ecb/server_variables.h"
#include "hosts/embedded/client_certificate.h"
#include "hosts/embedded/request_parser.h"
#include "hosts/embedded/forwarded.h"
#include "hosts/embedded/request_target.h"

namespace hosts::embedded {

struct ConnectionAddresses {
  std::string remote_addr, remote_port, local_addr, local_port;
  bool secure = false;  // over TLS
  TlsPeer tls;          // after the handshake, when secure
};

struct RequestVariables {
  std::string_view protocol;  // "HTTP/1.1"
  std::string_view method;
  const RequestTarget& target;
  std::string_view path_translated;
  std::string_view content_type;
  uint64_t content_length = 0;
  const ConnectionAddresses& addresses;
};

// Clears v and fills it: the CGI-style variables, then one HTTP_<NAME> per
// request header. SERVER_NAME is the Host header without its port, or the
// local address when there is no Host.
void fill_server_variables(ecb::ServerVariables& v, const RequestHead& head, const RequestVariables& request);

}  // namespace hosts::embedded

namespace hosts::embedded {

// Puts what a trusted proxy said in place of the host's own values:
// HTTP_HOST and SERVER_NAME, SERVER_PORT, HTTPS and SERVER_PORT_SECURE,
// REMOTE_ADDR and REMOTE_HOST.
void apply_forwarded_origin(ecb::ServerVariables& v, const ForwardedOrigin& origin);

// The fields Forwarded and X-Forwarded-* of a request, several fields of a
// name joined with ", " into storage.
ForwardingFields forwarding_fields(const RequestHead& head, std::array<std::string, 5>& storage);

// The value of the first field of that name (any case), if there is one.
std::optional<std::string_view> first_field(const RequestHead& head, std::string_view name);

}  // namespace hosts::embedded
