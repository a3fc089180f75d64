#include "hosts/embedded/forwarded.h"

#include <charconv>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace hosts::embedded {
namespace {

using boost::beast::iequals;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> parse_port(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || s.size() > 5 || ec != std::errc{} || end != s.data() + s.size() || v == 0 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// A node of Forwarded's "for" or an entry of X-Forwarded-For: an IPv4
// address, a bracketed IPv6 address (bare IPv6 too, as some proxies write it),
// either with a port. "unknown", obfuscated names and anything else say
// nothing about the address.
std::optional<IpAddress> parse_node(std::string_view v) {
  std::string_view addr = v, port;
  bool has_port = false;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    addr = v.substr(1, close - 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (auto colon = v.find(':'); colon != std::string_view::npos && v.find(':', colon + 1) == v.npos) {
    addr = v.substr(0, colon);
    port = v.substr(colon + 1);
    has_port = true;
  }
  if (has_port) {
    const bool obfuscated = port.size() > 1 && port.front() == '_';
    if (!obfuscated && !parse_port(port)) return std::nullopt;
  }
  return parse_ip(addr);
}

struct Host {
  std::string text;
  std::optional<uint16_t> port;
};

// uri-host [":" port]: a registered name, an IPv4 address or a bracketed IPv6
// address. Anything with other bytes is refused, since it ends up in the
// addresses the service publishes.
std::optional<Host> parse_host(std::string_view v) {
  if (v.empty() || v.size() > 255) return std::nullopt;
  std::string_view name = v, port;
  bool has_port = false;
  if (v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = parse_ip(v.substr(1, close - 1));
    if (!ip || !ip->v6) return std::nullopt;
    name = v.substr(0, close + 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    if (auto colon = v.find(':'); colon != std::string_view::npos) {
      name = v.substr(0, colon);
      port = v.substr(colon + 1);
      has_port = true;
    }
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
      if (!ok) return std::nullopt;
    }
  }
  Host h{std::string(v), std::nullopt};
  if (has_port) {
    h.port = parse_port(port);
    if (!h.port) return std::nullopt;
  }
  return h;
}

std::optional<bool> parse_proto(std::string_view v) {
  if (iequals(v, "https")) return true;
  if (iequals(v, "http")) return false;
  return std::nullopt;
}

// One forwarded-element. A parameter given twice in one element is
// ambiguous and dropped.
struct Element {
  std::optional<std::string> for_node, proto, host;
  bool for_twice = false, proto_twice = false, host_twice = false;
  bool empty = true;  // nothing at all between its commas: not an element
  bool known() const { return for_node || proto || host; }
};

void assign(std::optional<std::string>& slot, bool& twice, std::string value) {
  if (slot || twice) {
    slot.reset();
    twice = true;
    return;
  }
  slot = std::move(value);
}

// Moves i past the current pair to the next ';' or ',' outside a quoted
// string (or the end).
void skip_pair(std::string_view s, std::size_t& i) {
  bool quoted = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';' || c == ',') {
      return;
    }
  }
}

// RFC 7239: 1#( [pair] *( ";" [pair] ) ), pair = token "=" ( token / quoted-string ).
// A pair that cannot be read is skipped; the rest of its element still counts.
std::vector<Element> parse_forwarded(std::string_view s) {
  std::vector<Element> out;
  std::size_t i = 0;
  Element e;
  while (true) {
    while (i < s.size() && is_ows(s[i])) ++i;
    if (i >= s.size() || s[i] == ',') {
      // Empty list elements are allowed and mean nothing (RFC 9110, 5.6.1);
      // an element with unreadable pairs still stands, as a step that names
      // no client.
      if (!e.empty) out.push_back(std::move(e));
      e = Element{};
      if (i >= s.size()) break;
      ++i;
      continue;
    }
    if (s[i] == ';') {
      ++i;
      continue;
    }
    e.empty = false;
    const std::size_t name_start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    std::string_view name = s.substr(name_start, i - name_start);
    if (name.empty() || i >= s.size() || s[i] != '=') {
      skip_pair(s, i);
      continue;
    }
    ++i;
    std::string value;
    bool ok = true;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= s.size()) break;
          value.push_back(s[i++]);
        } else {
          value.push_back(c);
        }
      }
      ok = closed;
    } else {
      const std::size_t start = i;
      while (i < s.size() && is_tchar(s[i])) ++i;
      value.assign(s.substr(start, i - start));
      ok = !value.empty();
    }
    while (i < s.size() && is_ows(s[i])) ++i;
    if (!ok || (i < s.size() && s[i] != ';' && s[i] != ',')) {
      skip_pair(s, i);
      continue;
    }
    if (iequals(name, "for")) {
      assign(e.for_node, e.for_twice, std::move(value));
    } else if (iequals(name, "proto")) {
      assign(e.proto, e.proto_twice, std::move(value));
    } else if (iequals(name, "host")) {
      assign(e.host, e.host_twice, std::move(value));
    }
  }
  return out;
}

// The rightmost entry of a comma-separated list: the one the nearest proxy
// wrote. What lies to its left came from further away, maybe from the client.
std::string_view rightmost(std::string_view list) {
  auto comma = list.rfind(',');
  return trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// Port and scheme once the host, scheme and port a proxy named are known.
void settle_port(ForwardedOrigin& o, const std::optional<Host>& host, std::optional<uint16_t> explicit_port) {
  if (host) o.host = host->text;
  if (explicit_port) {
    o.port = explicit_port;
  } else if (host && host->port) {
    o.port = host->port;
  } else if (o.https || host) {
    o.port = o.https.value_or(false) ? 443 : 80;
  }
}

ForwardedOrigin from_forwarded(const std::vector<Element>& elements, const TrustedProxies& trusted) {
  ForwardedOrigin o;
  std::optional<Host> host;
  // From the nearest proxy outwards, as long as each step names a trusted
  // proxy: each element was written by the one to its right's client.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (it->proto) {
      if (auto p = parse_proto(*it->proto)) o.https = p;
    }
    if (it->host) {
      if (auto h = parse_host(*it->host)) host = std::move(h);
    }
    std::optional<IpAddress> node = it->for_node ? parse_node(*it->for_node) : std::nullopt;
    if (!node) break;
    o.client = node->text();
    if (!trusted.contains(*node)) break;
  }
  settle_port(o, host, std::nullopt);
  return o;
}

ForwardedOrigin from_x_forwarded(const ForwardingFields& f, const TrustedProxies& trusted) {
  ForwardedOrigin o;
  std::string_view list = f.x_forwarded_for;
  while (!list.empty()) {
    auto comma = list.rfind(',');
    std::string_view entry = trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(0, comma);
    auto node = parse_node(entry);
    if (!node) break;
    o.client = node->text();
    if (!trusted.contains(*node)) break;
  }
  o.https = parse_proto(rightmost(f.x_forwarded_proto));
  std::optional<Host> host = parse_host(rightmost(f.x_forwarded_host));
  settle_port(o, host, parse_port(rightmost(f.x_forwarded_port)));
  return o;
}

}  // namespace

ForwardedOrigin resolve_forwarded(std::string_view peer, const ForwardingFields& fields,
                                  const TrustedProxies& trusted) {
  if (!trusted.contains(peer)) return {};
  if (!trim(fields.forwarded).empty()) {
    auto elements = parse_forwarded(fields.forwarded);
    for (const auto& e : elements) {
      if (e.known()) return from_forwarded(elements, trusted);
    }
  }
  return from_x_forwarded(fields, trusted);
}

}  // namespace hosts::embedded
