/*
 * Takes the envelope out of a multipart request and wraps a reply envelope in a multipart message
 * of one part. The boundary of a request is read from its own first delimiter line, while replies
 * use the fixed one, which the header and the body must share.
 */
#include "service/http/mime_parts.h"

#include "service/soap_exceptions.h"

namespace service::http {
namespace {

[[noreturn]] void invalid() { throw Exception("Invalid multipart/related message"); }

}  // namespace

std::string MimeReplyContentType() {
  std::string t = "multipart/related; type=\"text/xml\"; boundary=\"";
  t.append(kMimeBoundary).append("\"; start=\"").append(kMimeRootContentId).append("\"");
  return t;
}

std::string_view MimeRootPart(std::string_view message) {
  std::size_t delimiter = 0;
  if (message.substr(0, 2) != "--") {
    delimiter = message.find("\r\n--");
    if (delimiter == std::string_view::npos) invalid();
    // Skips the line break so that delimiter points at the "--" in both cases.
    delimiter += 2;
  }
  const std::size_t line_end = message.find("\r\n", delimiter);
  if (line_end == std::string_view::npos) invalid();
  std::string_view boundary = message.substr(delimiter + 2, line_end - delimiter - 2);
  while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t')) boundary.remove_suffix(1);
  if (boundary.empty()) invalid();
  // The part headers end with an empty line; a part without headers has the
  // empty line right after the delimiter line.
  const std::size_t headers_end = message.find("\r\n\r\n", line_end);
  if (headers_end == std::string_view::npos) invalid();
  const std::size_t body = headers_end + 4;
  std::string closing = "\r\n--";
  closing.append(boundary);
  // Matches the next part's delimiter as well as the final one. For "--b\r\n\r\n<x/>\r\n--b--",
  // body is 7 and end is 11, which gives "<x/>".
  const std::size_t end = message.find(closing, body);
  if (end == std::string_view::npos) invalid();
  // The result is a view into message, which must outlive it.
  return message.substr(body, end - body);
}

std::string MimeReply(std::string_view envelope) {
  std::string out;
  out.reserve(envelope.size() + 200);
  out.append("--").append(kMimeBoundary).append("\r\n");
  out.append("Content-Type: text/xml; charset=UTF-8\r\n");
  out.append("Content-Transfer-Encoding: 8bit\r\n");
  out.append("Content-ID: ").append(kMimeRootContentId).append("\r\n\r\n");
  out.append(envelope);
  out.append("\r\n--").append(kMimeBoundary).append("--\r\n");
  return out;
}

}  // namespace service::http
