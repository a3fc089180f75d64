/*
 * Turns the status text and header block given by an extension into a ResponseHead that a host can
 * send. The status is parsed first, with a fallback code when it is malformed; then the block is
 * split into lines, and well-formed fields are rewritten into head.lines. Fields that govern
 * framing or the connection are treated apart: a consistent length is kept, Transfer-Encoding is
 * dropped, and Connection only sets the close flag. A bad field is left out without failing the
 * whole reply.
 */
#include "hosts/ecb/response_head.h"

#include <charconv>

#include <boost/beast/core/string.hpp>

namespace hosts::ecb {
namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'A' (0x41)
  // becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Refuses CR, LF and NUL, so a value cannot start a new header line. Bytes from 0x80 up are
// accepted.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Whole items are compared, ignoring case: "keep-alive, Close" contains "close", but "closed"
    // does not.
    if (boost::beast::iequals(item, token)) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void parse_status(std::string_view text, int fallback, ResponseHead& head) {
  int code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  const std::size_t digits = static_cast<std::size_t>(end - text.data());
  // Exactly three digits must be followed by a space or the end. "200 OK" gives 200 and "OK", and
  // "404" gives 404 with an empty reason, while "2000", "20 OK" and empty text all take the
  // fallback.
  if (ec != std::errc{} || digits != 3 || code < 100 ||
      (digits < text.size() && text[digits] != ' ')) {
    // A fallback outside 100 to 999, such as 0, becomes 500, so the status always has three
    // digits.
    head.status = (fallback >= 100 && fallback <= 999) ? fallback : 500;
    head.reason = reason_phrase(head.status);
    return;
  }
  head.status = code;
  std::string_view reason = digits < text.size() ? text.substr(digits + 1) : std::string_view{};
  head.reason.clear();
  for (char c : reason) {
    // A reason phrase is one line of visible text; anything else is blanked.
    head.reason.push_back(is_field_char(static_cast<unsigned char>(c)) ? c : ' ');
  }
}

}  // namespace

// A code not listed gives an empty phrase, so callers must cope with a status that has no reason
// text.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

ResponseHead parse_response_head(std::string_view status_text, std::string_view block,
                                 int fallback_status) {
  ResponseHead head;
  parse_response_head(status_text, block, fallback_status, head);
  return head;
}

void parse_response_head(std::string_view status_text, std::string_view block, int fallback_status,
                         ResponseHead& head) {
  parse_status(status_text, fallback_status, head);
  // The first pass finds whether the declared length can be trusted; a length
  // that cannot is dropped and the host delimits the reply itself.
  bool length_ok = true;
  // The second pass is needed because a length may already be in head.lines when a later one
  // contradicts it. With lengths 5 and then 7, the first pass has stored the 5; the second starts
  // afresh with length_ok still false and skips both.
  for (int pass = 0; pass < 2; ++pass) {
    head.lines.clear();
    head.content_length.reset();
    head.close = false;
    std::string_view rest = block;
    while (!rest.empty()) {
      std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The first blank line ends the fields; what follows it in the block is not read.
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = trim(line.substr(colon + 1));
      bool ok = true;
      // A space is not a token character, so "Name : x" is dropped, and so is a folded
      // continuation line, whether or not it holds a colon.
      for (char c : name) ok = ok && is_tchar(static_cast<unsigned char>(c));
      for (char c : value) ok = ok && is_field_char(static_cast<unsigned char>(c));
      if (!ok) continue;
      if (boost::beast::iequals(name, "Content-Length")) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The number must fill the whole value: "12abc", "-5", an empty value and one too big for
        // 64 bits all make the length unusable.
        if (ec != std::errc{} || end != value.data() + value.size() || value.empty() ||
            (head.content_length && *head.content_length != n)) {
          length_ok = false;
        }
        // An equal repeat is harmless and is skipped, so lengths 5 and 5 leave a single line.
        if (!length_ok || head.content_length) continue;
        head.content_length = n;
      } else if (boost::beast::iequals(name, "Transfer-Encoding")) {
        continue;
      } else if (boost::beast::iequals(name, "Connection")) {
        // Once one Connection field asks to close, a later one cannot undo it.
        head.close = head.close || has_token(value, "close");
        continue;
      }
      // Each kept field is written anew with ": " and CRLF, even if the extension ended its lines
      // with a bare LF.
      head.lines.append(name).append(": ").append(value).append("\r\n");
    }
    if (length_ok) break;
  }
}

}  // namespace hosts::ecb
