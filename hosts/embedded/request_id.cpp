/*
 * Picks the request id a proxy sent, trying X-Request-ID first and the trace id of traceparent
 * second. A value that fails its checks is skipped, not repaired beyond trimming blanks, and the
 * result is a view into the caller's string.
 */
#include "hosts/embedded/request_id.h"

#include <algorithm>

namespace hosts::embedded {
namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._~:/+=-").find(c) != std::string_view::npos;
}

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> forwarded_request_id(std::optional<std::string_view> x_request_id,
                                                     std::optional<std::string_view> traceparent) {
  if (x_request_id) {
    const std::string_view id = trim(*x_request_id);
    if (!id.empty() && id.size() <= kMaxRequestIdBytes && std::all_of(id.begin(), id.end(), id_char)) return id;
  }
  if (traceparent) {
    const std::string_view t = trim(*traceparent);
    // version-traceid-parentid-flags
    if (t.size() == 55 && t.substr(0, 3) == "00-" && t[35] == '-' && t[52] == '-') {
      // In the 55 characters the dashes stand at 2, 35 and 52, with the trace id at 3 to 34, the
      // parent id at 36 to 51 and the flags at 53 and 54.
      const std::string_view trace = t.substr(3, 32);
      if (lower_hex(trace) && lower_hex(t.substr(36, 16)) && lower_hex(t.substr(53, 2)) &&
          trace.find_first_not_of('0') != std::string_view::npos) {
        return trace;
      }
    }
  }
  return std::nullopt;
}

}  // namespace hosts::embedded
