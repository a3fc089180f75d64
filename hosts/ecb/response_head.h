#pragma once
// What an extension hands to HSE_REQ_SEND_RESPONSE_HEADER (a status text such
// as "200 OK" and a block of header lines closed by an empty line), checked
// and taken apart so the host can write a safe HTTP status line and headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hosts::ecb {

struct ResponseHead {
  int status = 200;
  std::string reason = "OK";
  // The extension's header lines that are kept, each "Name: value\r\n", in
  // the order given. Transfer-Encoding and Connection are not among them (the
  // host frames the reply and says itself whether the connection stays), nor
  // is a Content-Length that is malformed or contradicts another.
  std::string lines;
  std::optional<uint64_t> content_length;
  bool close = false;  // the extension asked for "Connection: close"
};

// status_text may be empty (then fallback_status and its usual phrase
// apply). Lines that are not well-formed "token: value" lines are dropped
// rather than passed on, so no text from a failure message can split the
// reply. Parsing stops at the first empty line.
ResponseHead parse_response_head(std::string_view status_text, std::string_view header_block,
                                 int fallback_status = 200);
// The same into an existing head, reusing its storage.
void parse_response_head(std::string_view status_text, std::string_view header_block,
                         int fallback_status, ResponseHead& head);

// The phrase the host writes for its own replies ("Not Found", ...).
std::string_view reason_phrase(int status);

// Whether a reply with this status never carries a body (1xx, 204, 304).
inline bool status_has_no_body(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace hosts::ecb
