/*
 * Collects the status, headers and body of a response and passes them to the server through the
 * callbacks in the request's control block. The setters keep the reason phrase in step with the
 * code and the content length in step with the body, so call order matters: a custom phrase must
 * be set after a change of code. SendResponse builds the status text and header block from that
 * state, then writes the body, where a stream takes precedence over text.
 */
#include "web/web_response.h"

#include <array>
#include <cstring>

#include "web/web_request.h"

namespace web {

// The views point to string literals, so they stay valid for the whole program.
std::string_view ReasonPhrase(int code) noexcept {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "None Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Unless True";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

std::size_t TStringStream::Read(char* buffer, std::size_t count) {
  // position_ never passes the end, so the subtraction can't wrap. At the end n is 0, which tells
  // the caller to stop.
  const std::size_t n = std::min(count, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

TWebResponse::TWebResponse(TWebRequest& request) : request_(request) {}

void TWebResponse::SetStatusCode(int code) {
  // Returning early keeps a phrase set through SetReasonString when the same code is set again.
  if (code == status_code_) return;
  status_code_ = code;
  reason_ = ReasonPhrase(code);
}

void TWebResponse::AddCustomHeader(std::string name, std::string value) {
  // Names aren't compared, so adding the same name twice writes two lines.
  custom_headers_.emplace_back(std::move(name), std::move(value));
}

void TWebResponse::SetContent(std::string text) {
  content_ = std::move(text);
  // The text is stored even while a stream is set, ready for use if the stream is later removed.
  if (!stream_) content_length_ = static_cast<std::int64_t>(content_.size());
}

void TWebResponse::SetContentStream(std::unique_ptr<TContentStream> stream) {
  stream_ = std::move(stream);
  // Size is read after the move, from the stream now owned by the response.
  content_length_ = stream_ ? static_cast<std::int64_t>(stream_->Size()) : static_cast<std::int64_t>(content_.size());
}

std::string TWebResponse::StatusText() const { return std::to_string(status_code_) + " " + reason_; }

std::string TWebResponse::HeaderBlock() const {
  std::string block;
  auto line = [&block](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    block.append(name).append(": ").append(value).append("\r\n");
  };
  line("Location", Location);
  line("Allow", Allow);
  line("Derived-From", DerivedFrom);
  line("Title", Title);
  line("WWW-Authenticate", WWWAuthenticate);
  for (const auto& [name, value] : custom_headers_) line(name, value);
  line("Content-Version", ContentVersion);
  line("Content-Encoding", ContentEncoding);
  line("Content-Type", ContentType);
  // The number is content_length_ as it stands, so a value given to SetContentLength after the
  // body is what gets written.
  if (!content_.empty() || stream_) line("Content-Length", std::to_string(content_length_));
  block.append("\r\n");
  return block;
}

void TWebResponse::SendResponse() {
  EXTENSION_CONTROL_BLOCK& ecb = request_.ControlBlock();
  // Without a protocol version, neither the status code nor the headers reach the control block,
  // and only the body is written.
  if (!request_.ProtocolVersion().empty()) {
    std::string status = StatusText();
    // The callback receives raw pointers into both strings, so they are named locals that live
    // until it returns. The header block travels in the parameter typed as a 32-bit integer
    // pointer, hence the cast.
    std::string block = HeaderBlock();
    ecb.dwHttpStatusCode = static_cast<std::uint32_t>(status_code_);
    if (ecb.ServerSupportFunction)
      ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status.data(), nullptr,
                                reinterpret_cast<std::uint32_t*>(block.data()));
  }
  if (ecb.WriteClient) {
    if (!stream_) {
      if (!content_.empty()) {
        // WriteClient takes the byte count by pointer, so it needs a variable of its own.
        std::uint32_t size = static_cast<std::uint32_t>(content_.size());
        ecb.WriteClient(ecb.ConnID, content_.data(), &size, 0);
      }
    } else {
      std::array<char, kStreamPieceSize> piece;
      for (;;) {
        // Each pass sends only the n bytes just read: a 9000-byte stream gives 8192, then 808,
        // then 0, which ends the loop.
        const std::size_t n = stream_->Read(piece.data(), piece.size());
        if (n == 0) break;
        std::uint32_t size = static_cast<std::uint32_t>(n);
        ecb.WriteClient(ecb.ConnID, piece.data(), &size, 0);
      }
    }
  }
  // Reading has moved the stream to its end, so it is released here rather than kept for another
  // use.
  stream_.reset();
  sent_ = true;
}

}  // namespace web
