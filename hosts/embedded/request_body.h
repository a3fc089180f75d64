#pragma once
// The body of one request as the extension sees it: the part delivered with
// the call (the first 48 KiB, or the whole body when it is smaller; a chunked
// body is de-chunked in full, so its length is known), which comes before the
// extension is called, then ReadClient for the rest, and what the extension
// left unread dropped so the connection can be kept. The body has a time of
// its own: the body timeout, extended by one second for every min_body_rate
// bytes received, so a sender that trickles is ended whatever each read
// waits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "hosts/ecb/control_block.h"
#include "hosts/embedded/blocking_io.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/request_parser.h"

namespace hosts::embedded {

class RequestBody {
 public:
  // A body the extension left unread is read and dropped up to this size so
  // the connection can be kept; a larger rest closes it.
  static constexpr uint64_t kDrainBytes = 256 * 1024;

  using Clock = std::chrono::steady_clock;

  // buffer: the connection's bytes not yet parsed.
  RequestBody(boost::beast::flat_buffer& buffer, const BlockingIo& io, const Options& options)
      : buffer_(buffer), io_(io), options_(options) {}

  enum class Delivery {
    ready,       // the delivered part is there; the extension can be called
    more,        // bytes of the delivered part are still to come
    refused,     // answer refusal_status() and close
    client_gone  // nothing to answer
  };
  // Starts the body of the request whose headers parser has read; its time
  // runs from now.
  void start(RequestParser& parser, Clock::time_point now);
  // Takes what the buffer holds: whether the delivered part is all there (a
  // chunked body is parsed as it comes).
  Delivery take_buffered();
  // n more bytes came into the buffer.
  void received(std::size_t n) { received_ += n; }
  // When the body's time is up, as far as it has come.
  Clock::time_point deadline() const;
  bool chunked() const { return parser_->chunked(); }
  // Whether the delivered part, once ready, is the whole body: ReadClient
  // then never waits for the client.
  bool whole_in_part() const {
    return parser_->chunked() || parser_->content_length().value_or(0) <= ecb::kDeliveredBytes;
  }

  // Hands over the delivered part: into preload for a body that is not
  // chunked. client_failed: the client went away or stopped sending before
  // the part was complete; the extension gets what came, and ReadClient fails.
  // ready, or refused.
  Delivery deliver(uint8_t* preload, std::size_t preload_size, bool client_failed);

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
  // Reads more into the buffer within the read timeout and the body's time.
  bool fill();

  boost::beast::flat_buffer& buffer_;
  const BlockingIo& io_;
  const Options& options_;
  RequestParser* parser_ = nullptr;
  Clock::time_point started_{};
  uint64_t received_ = 0;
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
