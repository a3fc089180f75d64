/*
 * Splits a request target into authority, query, mount and path info. The scheme and authority go
 * first, then query and fragment are cut off while the text is still encoded, so an escaped "?"
 * (%3F) stays in the path. Only then is the path decoded, its dot segments resolved and the mount
 * compared, so "/app/%2e%2e/x" becomes "/x" before the mount is looked at.
 */
#include "hosts/embedded/request_target.h"

#include "hosts/embedded/request_parser.h"

#include <boost/beast/core/string.hpp>

namespace hosts::embedded {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hex(in[i + 1]);
      const int lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a "/". Both digits are skipped below, so decoding happens
      // once: "%252e" ends as "%2e".
      c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return false;
      i += 2;
    }
    out.push_back(c);
  }
  return true;
}

// RFC 3986 5.2.4, on a path that begins with "/".
void remove_dot_segments(std::string& path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find('/', i + 1);
    if (next == std::string::npos) next = path.size();
    std::string_view seg(path.data() + i, next - i);  // "/name"
    if (seg == "/.") {
      if (next == path.size()) out.push_back('/');
    } else if (seg == "/..") {
      // "/a/b/.." drops "/b" from out and, being last, adds a slash: "/a/". With nothing to drop,
      // as in "/../x", out stays empty and the result is "/x".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      if (next == path.size()) out.push_back('/');
    } else {
      out.append(seg);
    }
    i = next;
  }
  if (out.empty()) out.push_back('/');
  path.swap(out);
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && boost::beast::iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool split_request_target(std::string_view target, std::string_view mount, RequestTarget& out) {
  out.bad = false;
  out.query.clear();
  out.authority.clear();
  // Declared outside the loop because target, and later path, may view into it until the path is
  // decoded.
  std::string absolute_rest;
  // The absolute form ("http://host/path"), as sent to proxies.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (iequals_prefix(target, scheme)) {
      // Without a delimiter end is npos, and the oversized count makes substr take the whole rest
      // as the authority.
      const auto end = target.find_first_of("/?#", scheme.size());
      const std::string_view authority = target.substr(scheme.size(), end - scheme.size());
      if (!valid_host_value(authority)) {
        out.bad = true;
        return false;
      }
      out.authority.assign(authority);
      if (end == std::string_view::npos || target[end] != '/') {
        // "http://host?q": the path is "/" and the query stays.
        absolute_rest = "/";
        if (end != std::string_view::npos) absolute_rest.append(target.substr(end));
        target = absolute_rest;
      } else {
        target = target.substr(end);
      }
      break;
    }
  }
  std::string_view path = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    out.query.assign(target.substr(q + 1));
  }
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (path.empty() || path.front() != '/' || !percent_decode(path, out.url)) {
    out.bad = true;
    return false;
  }
  remove_dot_segments(out.url);
  if (mount == "/" || mount.empty()) {
    out.script_name.clear();
    out.path_info = out.url;
    return true;
  }
  if (!iequals_prefix(out.url, mount)) return false;
  // A mount of "/app" takes "/app" and "/APP/x" but not "/apple", whose character at index 4 is
  // "l"; out.bad stays false, which tells this from a malformed target.
  if (out.url.size() > mount.size() && out.url[mount.size()] != '/') return false;
  out.script_name.assign(mount);
  out.path_info.assign(out.url, mount.size());
  return true;
}

}  // namespace hosts::embedded
