#pragma once
// The multipart/related layout of SOAP messages with attachments: the root
// part of a request and the layout of a multipart reply.
#include <string>
#include <string_view>

namespace service::http {

// The boundary, root part Content-ID and media type of multipart replies.
inline constexpr std::string_view kMimeBoundary = "MIME_boundary_of_the_SOAP_reply";
inline constexpr std::string_view kMimeRootContentId = "<soap-envelope>";

// The Content-Type of a multipart reply.
std::string MimeReplyContentType();

// The body of the root part (the first part) of a multipart message. The
// boundary is the text of the first delimiter line ("--" + boundary). Fails
// with service::Exception "Invalid multipart/related message" when the text
// has no delimiter, no closing of the part headers or no closing delimiter
// after the root part.
std::string_view MimeRootPart(std::string_view message);

// A multipart message whose one part is `envelope`.
std::string MimeReply(std::string_view envelope);

}  // namespace service::http
