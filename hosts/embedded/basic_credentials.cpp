/*
 * Turns an Authorization field into a user and password, and a realm into the challenge that asks
 * for them. Parsing narrows the field step by step, and the length bound comes before decoding, so
 * an oversized field allocates nothing.
 */
#include "hosts/embedded/basic_credentials.h"

#include <boost/beast/core/string.hpp>

#include "hosts/embedded/base64.h"
#include "hosts/embedded/password_file.h"

namespace hosts::embedded {
namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::optional<BasicCredentials> parse_basic_authorization(std::string_view field) {
  constexpr std::string_view kScheme = "Basic";
  // A field of just the scheme is refused here, which leaves rest.front() below a character to
  // read.
  if (field.size() <= kScheme.size() || !boost::beast::iequals(field.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = field.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  // If only blanks follow, rest becomes empty and is refused below.
  rest.remove_prefix(rest.find_first_not_of(' ') == std::string_view::npos ? rest.size() : rest.find_first_not_of(' '));
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  // What the longest user and password of the file take in base64.
  constexpr std::size_t kMostEncoded = (kMostUserBytes + 1 + kMostPasswordBytes + 2) / 3 * 4;
  if (rest.empty() || rest.size() > kMostEncoded) return std::nullopt;
  const std::optional<std::string> decoded = decode_base64(rest, Padding::optional);
  if (!decoded) return std::nullopt;
  // The first colon divides: "a:b:c" is user "a" with password "b:c", so a user cannot contain
  // one, while an empty password passes.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  BasicCredentials c{decoded->substr(0, colon), decoded->substr(colon + 1)};
  if (has_control(c.user) || has_control(c.password)) return std::nullopt;
  return c;
}

std::string basic_challenge(std::string_view realm) {
  std::string out = "WWW-Authenticate: Basic realm=\"";
  for (char c : realm) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.append("\", charset=\"UTF-8\"\r\n");
  return out;
}

}  // namespace hosts::embedded
