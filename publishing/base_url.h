#pragma once
// The prefix of every address the publisher publishes: scheme, authority and
// the extension's virtual path, built anew for each request.
#include <string>
#include <string_view>

namespace publishing {

// host: the request's Host header; server_port: SERVER_PORT as an integer;
// script_name: the extension's virtual path; over_tls: the request came over
// TLS (HTTPS is "on"). Behind port 443, or when addresses are published as
// secure, the scheme is https and no port is written. Otherwise the scheme
// is https over TLS and http without, and the port is added unless the host
// already carries one or it is the scheme's own (80 for http; 443 was the
// first case).
std::string base_url(std::string_view host, long long server_port, std::string_view script_name,
                     bool publish_as_secure, bool over_tls);

}  // namespace publishing
