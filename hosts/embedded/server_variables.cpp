/*
 * Turns a parsed request into the variables an extension can query. The CGI-style values are
 * filled first and the request's header fields added after them; what a proxy reported is a
 * separate step that overwrites some of the results, so it has to come after the fill. Two lookups
 * over the request head, both ignoring the case of names, serve callers that need particular
 * fields.
 */
#include "hosts/embedded/server_variables.h"

#include <charconv>

#include <boost/beast/core/string.hpp>

#include "hosts/ecb/cgi_variables.h"
#include "hosts/embedded/version.h"

namespace hosts::embedded {
namespace http = boost::beast::http;

void fill_server_variables(ecb::ServerVariables& v, const RequestHead& head, const RequestVariables& r) {
  const ConnectionAddresses& a = r.addresses;
  ecb::CgiRequest cgi;
  cgi.protocol = r.protocol;
  cgi.method = r.method;
  cgi.url = r.target.url;
  cgi.script_name = r.target.script_name;
  cgi.path_info = r.target.path_info;
  cgi.path_translated = r.path_translated;
  cgi.query = r.target.query;
  cgi.content_type = r.content_type;
  cgi.content_length = r.content_length;
  cgi.remote_addr = a.remote_addr;
  cgi.remote_port = a.remote_port;
  cgi.local_addr = a.local_addr;
  cgi.local_port = a.local_port;
  cgi.secure = a.secure;
  cgi.software = kServerSoftware;
  cgi.host = r.target.authority.empty() ? head[http::field::host] : r.target.authority;
  ecb::fill_cgi_variables(v, cgi);
  // Runs before HTTP_HOST is set below, so the target's authority has the last word over a Host
  // field copied here.
  for (std::size_t i = 0; i < head.field_count(); ++i) {
    const RequestHead::Field field = head.field(i);
    v.add_header(field.name, field.value);
  }
  // The host of an absolute-form target replaces the Host field (RFC 9112 3.2.2).
  if (!r.target.authority.empty()) v.set("HTTP_HOST", r.target.authority);
}

// Each part is optional, and an absent one leaves its variables as they were. REMOTE_PORT stays
// that of the connection even when the client address is replaced.
void apply_forwarded_origin(ecb::ServerVariables& v, const ForwardedOrigin& o) {
  if (o.host) {
    v.set("HTTP_HOST", *o.host);
    v.set("SERVER_NAME", ecb::host_name_part(*o.host));
  }
  if (o.port) {
    char port[8];
    // to_chars writes no terminating null, so the length comes from end: 8443 gives a view of four
    // characters.
    auto [end, ec] = std::to_chars(port, port + sizeof port, *o.port);
    (void)ec;
    v.set("SERVER_PORT", std::string_view(port, static_cast<std::size_t>(end - port)));
  }
  // Tests presence, not the value: a reported false still sets "off" and "0".
  if (o.https) {
    v.set("HTTPS", *o.https ? "on" : "off");
    v.set("SERVER_PORT_SECURE", *o.https ? "1" : "0");
  }
  if (o.client) {
    v.set("REMOTE_ADDR", *o.client);
    v.set("REMOTE_HOST", *o.client);
  }
}

ForwardingFields forwarding_fields(const RequestHead& head, std::array<std::string, 5>& storage) {
  // The order matters: a name's index picks its storage slot, and the slots are returned in this
  // same order.
  static constexpr std::array<std::string_view, 5> kNames{"Forwarded", "X-Forwarded-Proto", "X-Forwarded-Host",
                                                          "X-Forwarded-Port", "X-Forwarded-For"};
  for (auto& s : storage) s.clear();
  for (std::size_t f = 0; f < head.field_count(); ++f) {
    const RequestHead::Field field = head.field(f);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (!boost::beast::iequals(field.name, kNames[i])) continue;
      // Fields keep their order of arrival: "a" then "b" gives "a, b". An empty first value leaves
      // no leading comma.
      if (!storage[i].empty()) storage[i].append(", ");
      storage[i].append(field.value);
    }
  }
  return {storage[0], storage[1], storage[2], storage[3], storage[4]};
}

// A field present with an empty value yields an empty view, not nullopt.
std::optional<std::string_view> first_field(const RequestHead& head, std::string_view name) {
  for (std::size_t f = 0; f < head.field_count(); ++f) {
    const RequestHead::Field field = head.field(f);
    if (boost::beast::iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace hosts::embedded
