#pragma once
// The body of one request as the extension sees it. The whole body is read
// before the extension is called, on the connection's I/O thread, holding
// no worker and no call of the extension: a body that comes with its
// headers (nearly every SOAP call) is handed over from the connection's
// buffer, any other is kept in a BodySpool (memory up to a bound, a
// temporary file beyond it), so a slow sender costs memory bounded per
// request and nothing else. The extension gets the first 48 KiB (or the
// whole body when it is smaller; a chunked body is de-chunked, so its
// length is known) with the call, and ReadClient serves the rest from what
// is already there. The body has a time of its own: the body timeout,
// extended by one second for every min_body_rate bytes received, so a
// sender that trickles is ended whatever each read waits.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/beast/core/flat_buffer.hpp>

#include "hosts/ecb/control_block.h"
#include "hosts/embedded/body_spool.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/request_parser.h"

namespace hosts::embedded {

class RequestBody {
 public:
  using Clock = std::chrono::steady_clock;

  // buffer: the connection's bytes not yet parsed.
  RequestBody(boost::beast::flat_buffer& buffer, const Options& options)
      : buffer_(buffer), options_(options), spool_(options.body_memory_bytes, options.body_spool_dir) {}

  enum class Delivery {
    ready,       // the body is all there (or, with a client that failed, what came)
    more,        // bytes of the body are still to come
    refused,     // answer refusal_status() and close
    client_gone  // nothing to answer
  };
  // Starts the body of the request whose headers parser has read; its time
  // runs from now.
  void start(RequestParser& parser, Clock::time_point now);
  // Takes what the buffer holds: whether the body is all there (it is
  // parsed, and kept, as it comes).
  Delivery take_buffered();
  // n more bytes came into the buffer.
  void received(std::size_t n) { received_ += n; }
  // When the body's time is up, as far as it has come.
  Clock::time_point deadline() const;
  bool chunked() const { return parser_->chunked(); }
  // Whether the part delivered with the call has come in full (for a
  // chunked body: the whole body), though the rest may not have.
  bool part_complete() const;
  // Whether the whole body comes with the call, so that the extension has
  // no more of it to read: such a request may be served on an I/O thread.
  bool whole_in_part() const;

  // Hands over the part delivered with the call: for a body handed over
  // from the buffer, into preload. client_failed: the client went away or
  // stopped sending before the body was complete; the extension gets what
  // came, and ReadClient fails after it. ready, or refused.
  Delivery deliver(uint8_t* preload, std::size_t preload_size, bool client_failed);

  // 413 for a chunked body over the body limit, 431 for chunk extensions or
  // trailers over the header limit, 400 for a malformed body, 500 when the
  // body cannot be kept.
  int refusal_status() const { return refusal_status_; }

  const uint8_t* delivered() const { return delivered_data_; }
  std::size_t delivered_bytes() const { return delivered_; }
  uint64_t total_bytes() const { return total_bytes_; }

  // ReadClient: up to size further bytes (0 once the body is complete); false
  // when the client failed or went away, and from then on.
  bool read(void* dest, uint32_t& size);
  bool read_failed() const { return read_failed_; }

  // After the call: false when the connection cannot be kept (the client
  // failed). What the extension left unread was read already.
  bool drain() const { return !read_failed_; }

  // The request is over: the spool's memory and file are given back.
  void release() { spool_.clear(); }
  const BodySpool& spool() const { return spool_; }

 private:
  // Lets the parser move body bytes from buffer_ into [data, data + size).
  RequestParser::Piece parse_into(void* data, std::size_t size, boost::beast::error_code& ec);
  // The body's length when it is declared, 0 otherwise.
  uint64_t declared() const { return parser_->chunked() ? 0 : parser_->content_length().value_or(0); }

  boost::beast::flat_buffer& buffer_;
  const Options& options_;
  BodySpool spool_;
  RequestParser* parser_ = nullptr;
  Clock::time_point started_{};
  uint64_t received_ = 0;
  // The body is kept in the spool (else it is handed over from the buffer).
  bool spooled_ = false;
  const uint8_t* delivered_data_ = nullptr;
  std::size_t delivered_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t read_pos_ = 0;  // in the spool
  bool read_failed_ = false;
  int refusal_status_ = 0;
};

}  // namespace hosts::embedded
