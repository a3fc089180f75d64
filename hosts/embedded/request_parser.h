#pragma once
// Reads requests from the bytes a client sends, within the host's limits.
//
// The request line, every header field, every chunk extension and every
// trailer field of one request count against one budget, the header limit;
// a line that is still arriving (a chunk-size line, the trailer section) may
// not outgrow what is left of it, so whatever the framing, a request holds
// no more memory than its header and body limits. The head is copied into
// storage that a connection reuses from request to request; trailer fields
// are counted and dropped (they never reach the extension).
//
// Beyond the framing rules of the underlying parser (one Content-Length,
// never with Transfer-Encoding), a request is refused when its
// Transfer-Encoding does not end in a single "chunked" (RFC 9112 6.3), and
// when it has two Host fields, an invalid Host, or, on HTTP/1.1, none
// (RFC 9112 3.2). Transfer-Encoding on HTTP/1.0 ends the connection after
// the reply (RFC 9112 6.1).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace hosts::embedded {

struct RequestLimits {
  std::size_t max_header_bytes = 16 * 1024;
  uint64_t max_body_bytes = 16 * 1024 * 1024;
};

// The request line and header fields of one request.
class RequestHead {
 public:
  struct Field {
    boost::beast::http::field id;  // field::unknown for names the parser does not know
    std::string_view name;
    std::string_view value;
  };

  std::string_view method() const { return view(method_); }
  boost::beast::http::verb verb() const { return verb_; }
  std::string_view target() const { return view(target_); }
  unsigned version() const { return version_; }  // 10 or 11

  std::size_t field_count() const { return fields_.size(); }
  Field field(std::size_t i) const;
  // The value of the first field with that name, "" when there is none.
  std::string_view operator[](boost::beast::http::field id) const;

  // Bytes of the request line and fields as counted against the header limit.
  std::size_t counted_bytes() const { return counted_; }

  // Forgets the request and keeps the storage (unless one request made it large).
  void clear();

 private:
  friend class RequestParser;
  struct Span {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  struct FieldSpans {
    boost::beast::http::field id;
    Span name;
    Span value;
  };
  std::string_view view(Span s) const { return std::string_view(text_).substr(s.at, s.size); }
  Span keep(std::string_view s);

  std::string text_;
  std::vector<FieldSpans> fields_;
  Span method_, target_;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  unsigned version_ = 11;
  std::size_t counted_ = 0;
};

// One request's parser. Made afresh for each request; the head it fills
// belongs to the connection.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(RequestHead& head, const RequestLimits& limits);

  struct Piece {
    std::size_t consumed = 0;  // bytes taken from the input
    std::size_t written = 0;   // body bytes written to the destination
  };
  // Parses what it can of `bytes`, moving body bytes into [out, out + room).
  // Stops after the head, when the destination is full (error::need_buffer),
  // when more input is needed (error::need_more; the bytes not consumed must
  // be offered again with what follows them) or at the end of the request.
  // Any other error refuses the request: status_for(ec) is its status.
  Piece parse(boost::asio::const_buffer bytes, void* out, std::size_t room, boost::beast::error_code& ec);

  const RequestHead& head() const { return head_; }
  // False when the connection must end after this request's reply.
  bool keeps_connection() const { return keep_alive() && !close_after_; }
  // Head, chunk extensions and trailers counted so far.
  std::size_t counted_bytes() const { return counted_; }

  // The status that refuses a request the parser failed on: 431 for the
  // header limit, 413 for the body limit, 400 for anything malformed.
  static int status_for(boost::beast::error_code ec);

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field id, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  // Counts bytes against the header limit; false (and ec set) past it.
  bool count(std::size_t bytes, boost::beast::error_code& ec);
  std::size_t left() const { return limit_ - std::min(limit_, counted_); }
  std::size_t take_body(std::string_view body, boost::beast::error_code& ec);

  RequestHead& head_;
  std::size_t limit_;
  std::size_t counted_ = 0;
  std::size_t head_taken_ = 0;  // bytes of the head the parser has consumed
  char* out_ = nullptr;
  std::size_t room_ = 0;
  unsigned hosts_ = 0;
  bool transfer_encoding_ = false;
  bool head_done_ = false;
  bool close_after_ = false;
};

// Whether a Host field value is uri-host [ ":" port ] (RFC 3986 3.2.2, 3.2.3).
bool valid_host_value(std::string_view value);

}  // namespace hosts::embedded
