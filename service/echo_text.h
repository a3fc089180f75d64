#pragma once
// What a fault message quotes of a client's text: a value that fails can be
// as long as the body, and the fault need not carry it back whole.
#include <cstddef>
#include <string>
#include <string_view>

namespace service {

inline constexpr std::size_t kMaxEchoBytes = 1024;

// The text itself when it has at most kMaxEchoBytes bytes; otherwise its
// first kMaxEchoBytes bytes, cut before a character rather than inside one,
// followed by "...".
inline std::string echo_text(std::string_view text) {
  if (text.size() <= kMaxEchoBytes) return std::string(text);
  std::size_t cut = kMaxEchoBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace service
