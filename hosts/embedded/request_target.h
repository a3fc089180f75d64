#pragma once
// Takes a request target apart: the path is percent-decoded, its dot
// segments are resolved (so "/prjTarvel/../x" cannot reach past the mount),
// and the mount path is split off as SCRIPT_NAME, leaving the path info.
#include <string>
#include <string_view>

namespace hosts::embedded {

struct RequestTarget {
  std::string url;          // decoded path without the query
  std::string script_name;  // the mount ("" when mounted at "/")
  std::string path_info;    // what follows the mount ("" or "/...")
  std::string query;        // as received, without the "?"
  std::string authority;    // host[:port] of an absolute-form target, else ""
  bool bad = false;         // malformed (400), as opposed to outside the mount (404)
};

// An absolute-form target ("http://host:port/path") names the host the
// request is for, in place of the Host field (RFC 9112 3.2.2); a target whose
// authority is no valid host is malformed.
// False when the target is malformed (out.bad set) or not under the mount.
// The mount is compared without regard to ASCII case; a mount of "/" takes
// every path.
bool split_request_target(std::string_view target, std::string_view mount, RequestTarget& out);

}  // namespace hosts::embedded
