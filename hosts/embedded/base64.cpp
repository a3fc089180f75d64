/*
 * Decodes base64 by shifting six bits per digit into an accumulator and taking a byte out whenever
 * eight are there.
 */
#include "hosts/embedded/base64.h"

namespace hosts::embedded {
namespace {

int digit_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view in, Padding padding) {
  std::size_t end = in.size();
  while (end > 0 && in[end - 1] == '=' && in.size() - end < 2) --end;
  const bool padded = end < in.size();
  if (padded || padding == Padding::required) {
    if (in.size() % 4 != 0) return std::nullopt;
  }
  const std::string_view digits = in.substr(0, end);
  // One digit left over carries six bits, too few for a byte.
  if (digits.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : digits) {
    const int v = digit_value(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top harmlessly, since only the low ones are read. "TWE=" gives 19,
    // 22, 4: 'M' after two digits, 'a' after three, and two bits dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace hosts::embedded
