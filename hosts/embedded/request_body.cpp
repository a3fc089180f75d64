/*
 * Moves body bytes from the connection's buffer through the parser, into the spool or straight
 * into the caller's delivery buffer. start() resets the state, take_buffered() settles the path
 * and can be repeated as bytes arrive, deliver() fixes what goes with the call, and read() goes on
 * from there. Once spooled_ is set it holds until the next start(), so a body cannot change path
 * halfway.
 */
#include "hosts/embedded/request_body.h"

#include <algorithm>

namespace hosts::embedded {
namespace http = boost::beast::http;

RequestParser::Piece RequestBody::parse_into(void* data, std::size_t size, boost::beast::error_code& ec) {
  const RequestParser::Piece piece = parser_->parse(buffer_.data(), data, size, ec);
  // Bytes the parser did not consume stay at the front of the buffer and are offered again with
  // whatever arrives next.
  buffer_.consume(piece.consumed);
  return piece;
}

void RequestBody::start(RequestParser& parser, Clock::time_point now) {
  parser_ = &parser;
  started_ = now;
  received_ = buffer_.size();
  spooled_ = false;
  read_failed_ = false;
  read_pos_ = 0;
  delivered_ = 0;
  refusal_status_ = 0;
  delivered_data_ = nullptr;
  total_bytes_ = 0;
  spool_.clear();
}

RequestBody::Clock::time_point RequestBody::deadline() const {
  auto allowed = std::chrono::duration_cast<Clock::duration>(options_.body_timeout);
  // A rate of 0 leaves the plain timeout and avoids a division by zero. At 1000 bytes a second,
  // 5000 bytes received add 5000 ms.
  if (options_.min_body_rate > 0) {
    allowed += std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(received_ * 1000 / options_.min_body_rate));
  }
  return started_ + allowed;
}

RequestBody::Delivery RequestBody::take_buffered() {
  // A short body that came with its headers stays in the buffer until the
  // call: no copy and no allocation.
  if (!spooled_ && !parser_->chunked() && declared() <= ecb::kDeliveredBytes && buffer_.size() >= declared()) {
    return Delivery::ready;
  }
  spooled_ = true;
  while (!parser_->is_done() && buffer_.size() > 0) {
    const std::span<uint8_t> room = spool_.room(buffer_.size(), declared());
    if (room.empty()) {
      refusal_status_ = 500;
      return Delivery::refused;
    }
    boost::beast::error_code ec;
    const RequestParser::Piece piece = parse_into(room.data(), room.size(), ec);
    // Committed before ec is looked at, because a piece that ends in need_buffer or need_more can
    // still have written bytes.
    if (!spool_.commit(piece.written)) {
      refusal_status_ = 500;
      return Delivery::refused;
    }
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      refusal_status_ = RequestParser::status_for(ec);
      return Delivery::refused;
    }
    if (ec == http::error::need_more || piece.consumed == 0) break;
  }
  return parser_->is_done() ? Delivery::ready : Delivery::more;
}

bool RequestBody::part_complete() const {
  if (parser_->is_done()) return true;
  if (parser_->chunked()) return false;
  return spool_.size() >= std::min<uint64_t>(declared(), ecb::kDeliveredBytes);
}

bool RequestBody::whole_in_part() const {
  // For a chunked body this counts what has been de-chunked so far, so the answer is final only
  // once the parser is done.
  return parser_->chunked() ? spool_.size() <= ecb::kDeliveredBytes : declared() <= ecb::kDeliveredBytes;
}

RequestBody::Delivery RequestBody::deliver(uint8_t* preload, std::size_t preload_size, bool client_failed) {
  read_failed_ = client_failed;
  // The extension is told the length of a chunked body (CONTENT_LENGTH,
  // cbTotalBytes) as for any other body; a body the client failed to send
  // keeps its declared length, and ReadClient fails after what came.
  total_bytes_ = parser_->chunked() ? spool_.size() : declared();
  if (spooled_) {
    delivered_ = std::min<std::size_t>(spool_.memory_size(), ecb::kDeliveredBytes);
    delivered_data_ = spool_.memory() != nullptr ? spool_.memory() : preload;
    read_pos_ = delivered_;
    return Delivery::ready;
  }
  delivered_data_ = preload;
  preload_size = std::min<std::size_t>(preload_size, ecb::kDeliveredBytes);
  while (!parser_->is_done() && buffer_.size() > 0 && delivered_ < preload_size) {
    boost::beast::error_code ec;
    const RequestParser::Piece piece = parse_into(preload + delivered_, preload_size - delivered_, ec);
    delivered_ += piece.written;
    if (ec == http::error::need_buffer || ec == http::error::need_more) break;
    if (ec) {
      refusal_status_ = RequestParser::status_for(ec);
      return Delivery::refused;
    }
    if (piece.consumed == 0) break;
  }
  return Delivery::ready;
}

bool RequestBody::read(void* dest, uint32_t& size) {
  // A body that was not spooled has nothing to read here and gets size 0. After a client failure
  // the bytes that came are served first: with 60000 spooled and 49152 delivered, 10848 more are
  // read before the result turns false.
  if (spooled_ && read_pos_ < spool_.size()) {
    const long n = spool_.read(read_pos_, dest, size);
    if (n >= 0) {
      read_pos_ += static_cast<uint64_t>(n);
      size = static_cast<uint32_t>(n);
      return true;
    }
    read_failed_ = true;
  }
  size = 0;
  return !read_failed_;
}

}  // namespace hosts::embedded
