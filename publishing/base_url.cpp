#include "publishing/base_url.h"

#include <charconv>

namespace publishing {

std::string base_url(std::string_view host, long long server_port, std::string_view script_name,
                     bool publish_as_secure, bool over_tls) {
  std::string url;
  url.reserve(host.size() + script_name.size() + 16);
  if (server_port == 443 || publish_as_secure) {
    url.append("https://").append(host);
  } else {
    // A TLS listener on another port: an http address there is one no
    // client can follow.
    url.append(over_tls ? "https://" : "http://").append(host);
    if ((over_tls || server_port != 80) && host.find(':') == std::string_view::npos) {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, server_port);
      (void)ec;  // 24 digits hold every long long
      url.append(":").append(digits, end);
    }
  }
  url.append(script_name);
  return url;
}

}  // namespace publishing
