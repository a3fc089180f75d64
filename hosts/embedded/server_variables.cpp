#include "hosts/embedded/server_variables.h"

#include <charconv>

#include <boost/beast/core/string.hpp>

#include "hosts/embedded/version.h"

namespace hosts::embedded {
namespace http = boost::beast::http;

namespace {

std::string_view host_name_part(std::string_view host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) return host.substr(0, colon);
  return host;
}

}  // namespace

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
  v.add("SERVER_PORT_SECURE", a.secure ? "1" : "0");
  v.add("HTTPS", a.secure ? "on" : "off");
  v.add("SERVER_SOFTWARE", kServerSoftware);
  v.add("GATEWAY_INTERFACE", "CGI/1.1");
  std::string_view host = r.target.authority.empty() ? head[http::field::host] : r.target.authority;
  v.add("SERVER_NAME", host_name_part(host.empty() ? std::string_view(a.local_addr) : host));
  for (std::size_t i = 0; i < head.field_count(); ++i) {
    const RequestHead::Field field = head.field(i);
    v.add_header(field.name, field.value);
  }
  // The host of an absolute-form target replaces the Host field (RFC 9112 3.2.2).
  if (!r.target.authority.empty()) v.set("HTTP_HOST", r.target.authority);
}

void apply_forwarded_origin(ecb::ServerVariables& v, const ForwardedOrigin& o) {
  if (o.host) {
    v.set("HTTP_HOST", *o.host);
    v.set("SERVER_NAME", host_name_part(*o.host));
  }
  if (o.port) {
    char port[8];
    auto [end, ec] = std::to_chars(port, port + sizeof port, *o.port);
    (void)ec;
    v.set("SERVER_PORT", std::string_view(port, static_cast<std::size_t>(end - port)));
  }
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
  static constexpr std::array<std::string_view, 5> kNames{"Forwarded", "X-Forwarded-Proto", "X-Forwarded-Host",
                                                          "X-Forwarded-Port", "X-Forwarded-For"};
  for (auto& s : storage) s.clear();
  for (std::size_t f = 0; f < head.field_count(); ++f) {
    const RequestHead::Field field = head.field(f);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (!boost::beast::iequals(field.name, kNames[i])) continue;
      if (!storage[i].empty()) storage[i].append(", ");
      storage[i].append(field.value);
    }
  }
  return {storage[0], storage[1], storage[2], storage[3], storage[4]};
}

std::optional<std::string_view> first_field(const RequestHead& head, std::string_view name) {
  for (std::size_t f = 0; f < head.field_count(); ++f) {
    const RequestHead::Field field = head.field(f);
    if (boost::beast::iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace hosts::embedded
