#pragma once
// Base64 (RFC 4648, the standard alphabet) of the fields that carry bytes:
// Basic credentials and RFC 9440 certificates.
#include <optional>
#include <string>
#include <string_view>

namespace hosts::embedded {

enum class Padding {
  required,  // whole quanta of four digits, '=' where bytes end (RFC 8941 byte sequences)
  optional,  // as required, or without the '=' (clients of Basic leave it out)
};

// The bytes, or none for a character outside the alphabet, '=' anywhere but
// at the end, a length no encoding has, or padding that is required and
// missing.
std::optional<std::string> decode_base64(std::string_view text, Padding padding);

}  // namespace hosts::embedded
