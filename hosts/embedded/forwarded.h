#pragma once
// What a trusted reverse proxy tells about the request it passes on: the
// scheme, host and port the client used and the client's address. Read from
// RFC 7239 Forwarded or, when that says nothing, from X-Forwarded-Proto,
// X-Forwarded-Host, X-Forwarded-Port and X-Forwarded-For. Only a peer inside a
// trusted range is listened to; what cannot be read is ignored, so a bad
// value never breaks the request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/embedded/ip_range.h"

namespace hosts::embedded {

// The request's header fields the decision reads; several fields of one name
// come joined with ", ".
struct ForwardingFields {
  std::string_view forwarded{};
  std::string_view x_forwarded_proto{};
  std::string_view x_forwarded_host{};
  std::string_view x_forwarded_port{};
  std::string_view x_forwarded_for{};
};

// What changes against a request taken as it came. Unset members keep the
// host's own values (the Host header, the local port, "off", the peer).
struct ForwardedOrigin {
  std::optional<std::string> host;   // HTTP_HOST
  std::optional<uint16_t> port;      // SERVER_PORT
  std::optional<bool> https;         // HTTPS "on" / SERVER_PORT_SECURE "1"
  std::optional<std::string> client;  // REMOTE_ADDR and REMOTE_HOST
  bool any() const { return host || port || https || client; }
};

ForwardedOrigin resolve_forwarded(std::string_view peer, const ForwardingFields& fields,
                                  const TrustedProxies& trusted);

}  // namespace hosts::embedded
