#include "hosts/embedded/basic_credentials.h"

#include <boost/beast/core/string.hpp>

#include "hosts/embedded/password_file.h"

namespace hosts::embedded {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with or without its padding; none for anything else.
std::optional<std::string> decode_base64(std::string_view in) {
  std::size_t end = in.size();
  while (end > 0 && in[end - 1] == '=' && in.size() - end < 2) --end;
  const std::string_view digits = in.substr(0, end);
  if (end < in.size() && in.size() % 4 != 0) return std::nullopt;  // padding, but not to a whole quantum
  if (digits.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : digits) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::optional<BasicCredentials> parse_basic_authorization(std::string_view field) {
  constexpr std::string_view kScheme = "Basic";
  if (field.size() <= kScheme.size() || !boost::beast::iequals(field.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = field.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(rest.find_first_not_of(' ') == std::string_view::npos ? rest.size() : rest.find_first_not_of(' '));
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  // What the longest user and password of the file take in base64.
  constexpr std::size_t kMostEncoded = (kMostUserBytes + 1 + kMostPasswordBytes + 2) / 3 * 4;
  if (rest.empty() || rest.size() > kMostEncoded) return std::nullopt;
  const std::optional<std::string> decoded = decode_base64(rest);
  if (!decoded) return std::nullopt;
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
