#include "hosts/embedded/request_parser.h"

#include <algorithm>
#include <cstring>

namespace hosts::embedded {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// What a line of the chunked framing holds beside what is counted: the CR LF
// that ends the chunk before it, the chunk size, the CR LF that ends it, and
// the empty line after the trailers.
constexpr std::size_t kLineSlack = 64;
// The shortest end of a chunked body: the last chunk and the empty line.
constexpr std::size_t kLeastChunkedRest = 5;
// Storage a connection keeps for the next request's head.
constexpr std::size_t kKeptHeadBytes = 32 * 1024;

bool is_unreserved_or_sub_delim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-._~!$&'()*+,;=", c) != nullptr && c != '\0';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether what the parser left of `bytes` holds a whole chunk-size line of a
// chunk that is not the last. The parser scans a quoted chunk extension to
// the end of its input, past the line's end, and asks for more: such a line
// is malformed, and asking again would count its chunk against the body
// limit once more each time.
bool ends_unparsed_chunk_line(boost::asio::const_buffer bytes, std::size_t consumed) {
  std::string_view rest(static_cast<const char*>(bytes.data()) + consumed, bytes.size() - consumed);
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
  std::size_t digits = 0;
  bool last = true;
  for (; digits < rest.size() && is_hex(rest[digits]); ++digits) last = last && rest[digits] == '0';
  return digits > 0 && !last && rest.find("\r\n", digits) != std::string_view::npos;
}

}  // namespace

bool valid_host_value(std::string_view value) {
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!is_unreserved_or_sub_delim(c) && c != ':') return false;
    }
    rest = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    // An http URI has a host (RFC 9110 4.2.1); an empty one would be published.
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%') {
        if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
        i += 2;
      } else if (!is_unreserved_or_sub_delim(name[i])) {
        return false;
      }
    }
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

RequestHead::Field RequestHead::field(std::size_t i) const {
  const FieldSpans& f = fields_[i];
  return {f.id, view(f.name), view(f.value)};
}

std::string_view RequestHead::operator[](http::field id) const {
  for (const FieldSpans& f : fields_) {
    if (f.id == id) return view(f.value);
  }
  return {};
}

void RequestHead::clear() {
  if (text_.capacity() > kKeptHeadBytes) {
    std::string().swap(text_);
    std::vector<FieldSpans>().swap(fields_);
  }
  text_.clear();
  fields_.clear();
  method_ = target_ = {};
  verb_ = http::verb::unknown;
  version_ = 11;
  counted_ = 0;
}

RequestHead::Span RequestHead::keep(std::string_view s) {
  const Span span{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(s.size())};
  text_.append(s);
  return span;
}

RequestParser::RequestParser(RequestHead& head, const RequestLimits& limits)
    : head_(head), limit_(limits.max_header_bytes) {
  head_.clear();
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
  body_limit(limits.max_body_bytes);
}

RequestParser::Piece RequestParser::parse(boost::asio::const_buffer bytes, void* out, std::size_t room,
                                          beast::error_code& ec) {
  if (is_done()) {
    ec = {};
    return {};
  }
  const bool chunked_body = is_header_done() && chunked();
  if (chunked_body && bytes.size() < kLeastChunkedRest) {
    // The rest of a chunked body is never shorter ("0\r\n\r\n"), so more
    // must come; the parser itself expects at least that much once it has
    // seen the last chunk.
    ec = http::error::need_more;
    return {};
  }
  const bool in_head = !is_header_done();
  const std::size_t allowance = left() + kLineSlack;
  out_ = static_cast<char*>(out);
  room_ = out ? room : 0;
  const std::size_t before = room_;
  const std::size_t consumed = put(bytes, ec);
  const std::size_t written = before - room_;
  out_ = nullptr;
  room_ = 0;
  if (in_head && (!ec || ec == http::error::need_more)) {
    // The parser compares what waits with the limit, but forgets a request
    // line it has already taken: the line counts as well, so that a head is
    // held to the limit however it was cut into reads.
    head_taken_ += consumed;
    const bool over = is_header_done() ? head_taken_ > limit_
                                       : ec && head_taken_ + (bytes.size() - consumed) >= limit_;
    if (over) ec = http::error::header_limit;
  }
  if (chunked_body && ec == http::error::need_more && ends_unparsed_chunk_line(bytes, consumed)) {
    ec = http::error::bad_chunk_extension;
  }
  const bool refused = ec && ec != http::error::need_more && ec != http::error::need_buffer;
  if (chunked_body && !refused) {
    // A chunk-size line or the trailer section, whole (consumed) or still
    // arriving (left in the input), may not outgrow what the budget has left.
    if (consumed - written > allowance ||
        (ec == http::error::need_more && bytes.size() - consumed > left() + kLineSlack)) {
      ec = http::error::header_limit;
    }
  }
  return {consumed, written};
}

int RequestParser::status_for(beast::error_code ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

bool RequestParser::count(std::size_t bytes, beast::error_code& ec) {
  counted_ += bytes;
  if (counted_ <= limit_) return true;
  ec = http::error::header_limit;
  return false;
}

void RequestParser::on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target,
                                    int version, beast::error_code& ec) {
  // "METHOD TARGET HTTP/1.1\r\n"
  if (!count(method_str.size() + target.size() + 12, ec)) return;
  head_.verb_ = method;
  head_.method_ = head_.keep(method_str);
  head_.target_ = head_.keep(target);
  head_.version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field id, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  // "Name: value\r\n"
  if (!count(name.size() + value.size() + 4, ec)) return;
  if (head_done_) return;  // a trailer field: counted, never passed on
  if (id == http::field::host) ++hosts_;
  if (id == http::field::transfer_encoding) transfer_encoding_ = true;
  const RequestHead::Span n = head_.keep(name);
  const RequestHead::Span v = head_.keep(value);
  head_.fields_.push_back({id, n, v});
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  head_done_ = true;
  head_.counted_ = counted_;
  // RFC 9112 3.2: exactly one valid Host on HTTP/1.1, at most one on HTTP/1.0.
  if (hosts_ > 1 || (hosts_ == 0 && head_.version_ >= 11) ||
      (hosts_ == 1 && !valid_host_value(head_[http::field::host]))) {
    ec = http::error::bad_value;
    return;
  }
  if (transfer_encoding_) {
    // RFC 9112 6.3: a coding other than a final chunked leaves the length
    // unknown; 6.1: on HTTP/1.0 the framing cannot be trusted afterwards.
    if (!chunked()) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    if (head_.version_ < 11) close_after_ = true;
  }
}

std::size_t RequestParser::take_body(std::string_view body, beast::error_code& ec) {
  if (!out_) {
    ec = http::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(room_, body.size());
  if (n > 0) std::memcpy(out_, body.data(), n);
  out_ += n;
  room_ -= n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  return take_body(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
  count(extensions.size(), ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  return take_body(body, ec);
}

}  // namespace hosts::embedded
