#pragma once
// The prefix of every address the publisher publishes: scheme, authority and
// the extension's virtual path, built anew for each request.
#include <string>
#include <string_view>

namespace publishing {

// host: the request's Host header; server_port: SERVER_PORT as an integer;
// script_name: the extension's virtual path. Behind port 443, or when
// addresses are published as secure, the scheme is https and no port is
// written; otherwise a port other than 80 is added unless the host already
// carries one.
std::string base_url(std::string_view host, long long server_port, std::string_view script_name,
                     bool publish_as_secure);

}  // namespace publishing
