#pragma once
// The body of one request as the extension sees it: the part delivered with
// the call (what arrived with the headers, up to the preload buffer; a
// chunked body is de-chunked in full first, so its length is known), then
// ReadClient for the rest, and what the extension left unread dropped so the
// connection can be kept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "hosts/embedded/blocking_io.h"
#include "hosts/embedded/request_parser.h"

namespace hosts::embedded {

class RequestBody {
 public:
  // A body the extension left unread is read and dropped up to this size so
  // the connection can be kept; a larger rest closes it.
  static constexpr uint64_t kDrainBytes = 256 * 1024;

  // buffer: the connection's bytes not yet parsed.
  RequestBody(boost::beast::flat_buffer& buffer, const BlockingIo& io, std::chrono::milliseconds read_timeout)
      : buffer_(buffer), io_(io), read_timeout_(read_timeout) {}

  enum class Delivery {
    ready,       // the delivered part is there; the extension can be called
    refused,     // answer refusal_status() and close
    client_gone  // nothing to answer
  };
  // Starts the body of the request whose headers parser has read. preload
  // receives the delivered part of a body that is not chunked.
  Delivery deliver(RequestParser& parser, uint8_t* preload, std::size_t preload_size);

  // 413 for a chunked body over the body limit, 431 for chunk extensions or
  // trailers over the header limit, 400 for a malformed body.
  int refusal_status() const { return refusal_status_; }

  const uint8_t* delivered() const { return delivered_data_; }
  std::size_t delivered_bytes() const { return delivered_; }
  uint64_t total_bytes() const { return total_bytes_; }

  // ReadClient: up to size further bytes (0 once the body is complete); false
  // when the client failed or went away, and from then on.
  bool read(void* dest, uint32_t& size);
  bool read_failed() const { return read_failed_; }

  // Reads and drops what the extension left unread; false when the
  // connection cannot be kept (too much left, or the client failed).
  bool drain();

 private:
  // Lets the parser move body bytes from buffer_ into [data, data + size).
  RequestParser::Piece parse_into(void* data, std::size_t size, boost::beast::error_code& ec);
  Delivery read_chunked(uint8_t* scratch, std::size_t scratch_size);

  boost::beast::flat_buffer& buffer_;
  const BlockingIo& io_;
  std::chrono::milliseconds read_timeout_;
  RequestParser* parser_ = nullptr;
  const uint8_t* delivered_data_ = nullptr;
  std::size_t delivered_ = 0;
  uint64_t total_bytes_ = 0;
  std::string memory_body_;  // a de-chunked body
  std::size_t memory_pos_ = 0;
  bool in_memory_ = false;
  bool read_failed_ = false;
  int refusal_status_ = 0;
};

}  // namespace hosts::embedded
