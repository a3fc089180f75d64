#pragma once
// The credentials of an Authorization field of the Basic scheme (RFC 7617):
// "Basic", blanks, then base64 of "user:password".
#include <optional>
#include <string>
#include <string_view>

namespace hosts::embedded {

struct BasicCredentials {
  std::string user, password;
};

// None when the field is not Basic credentials: another scheme, no blank
// after the scheme, a character outside base64 or padding in the middle,
// no ':' in what it decodes to, an empty user, a control character in either
// part (RFC 7617 2), or more than a user and password of the password file
// may be (then nothing is decoded at all).
std::optional<BasicCredentials> parse_basic_authorization(std::string_view field);

// The challenge of a reply 401: WWW-Authenticate with the realm as a quoted
// string (a quote or backslash in it escaped) and charset="UTF-8", CR LF.
std::string basic_challenge(std::string_view realm);

}  // namespace hosts::embedded
