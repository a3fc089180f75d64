/*
 * Escapes text for HTML in one pass, copying whole stretches that need no change and writing an
 * entity for each special character.
 */
#include "platform/rtl/html_escape.h"

namespace platform::rtl {

void append_html_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the stretch copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      default: continue;
    }
    out.append(text.substr(run, i - run));
    out.append(entity);
    run = i + 1;
  }
  // The tail after the last entity, or the whole text when nothing needed escaping.
  out.append(text.substr(run));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

}  // namespace platform::rtl
