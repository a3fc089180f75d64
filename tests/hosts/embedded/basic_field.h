#pragma once
// The Authorization field a client sends for HTTP Basic: "Basic " and the
// base64 of "user:password", written here so that the tests do not use the
// host's own decoder to make what it decodes.
#include <string>

namespace hosts::embedded {

inline std::string basic_field(const std::string& user_password) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  for (std::size_t i = 0; i < user_password.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(user_password[i]) << 16;
    if (i + 1 < user_password.size()) v |= static_cast<unsigned char>(user_password[i + 1]) << 8;
    if (i + 2 < user_password.size()) v |= static_cast<unsigned char>(user_password[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < user_password.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < user_password.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

}  // namespace hosts::embedded
