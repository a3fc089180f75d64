#include "hosts/embedded/request_body.h"

#include <algorithm>
#include <cstring>

#include "hosts/ecb/control_block.h"

namespace hosts::embedded {
namespace http = boost::beast::http;

RequestParser::Piece RequestBody::parse_into(void* data, std::size_t size, boost::beast::error_code& ec) {
  const RequestParser::Piece piece = parser_->parse(buffer_.data(), data, size, ec);
  buffer_.consume(piece.consumed);
  return piece;
}

RequestBody::Delivery RequestBody::deliver(RequestParser& parser, uint8_t* preload, std::size_t preload_size) {
  parser_ = &parser;
  in_memory_ = false;
  read_failed_ = false;
  memory_pos_ = 0;
  delivered_ = 0;
  refusal_status_ = 0;
  delivered_data_ = preload;
  if (parser.chunked()) {
    // A chunked body is read in full first, so the extension is told its
    // length (CONTENT_LENGTH, cbTotalBytes) as for any other body.
    const Delivery d = read_chunked(preload, preload_size);
    if (d != Delivery::ready) return d;
    total_bytes_ = memory_body_.size();
    delivered_ = std::min<std::size_t>(memory_body_.size(), ecb::kDeliveredBytes);
    delivered_data_ = reinterpret_cast<const uint8_t*>(memory_body_.data());
    memory_pos_ = delivered_;
    in_memory_ = true;
    return Delivery::ready;
  }
  // Whatever of the body already arrived with the headers is delivered with
  // the call; the extension reads the rest itself.
  Delivery result = Delivery::ready;
  while (!parser.is_done() && buffer_.size() > 0 && delivered_ < preload_size) {
    boost::beast::error_code ec;
    const RequestParser::Piece piece = parse_into(preload + delivered_, preload_size - delivered_, ec);
    delivered_ += piece.written;
    if (ec == http::error::need_buffer || ec == http::error::need_more) break;
    if (ec) {
      refusal_status_ = RequestParser::status_for(ec);
      result = Delivery::refused;
      break;
    }
    if (piece.consumed == 0) break;
  }
  total_bytes_ = parser.content_length().value_or(0);
  return result;
}

RequestBody::Delivery RequestBody::read_chunked(uint8_t* scratch, std::size_t scratch_size) {
  memory_body_.clear();
  while (!parser_->is_done()) {
    if (buffer_.size() > 0) {
      boost::beast::error_code ec;
      const RequestParser::Piece piece = parse_into(scratch, scratch_size, ec);
      memory_body_.append(reinterpret_cast<const char*>(scratch), piece.written);
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
        refusal_status_ = RequestParser::status_for(ec);
        return Delivery::refused;
      }
      if (ec != http::error::need_more && piece.consumed > 0) continue;
    }
    if (!io_.fill(buffer_, read_timeout_)) return Delivery::client_gone;
  }
  return Delivery::ready;
}

bool RequestBody::read(void* dest, uint32_t& size) {
  if (in_memory_) {
    std::size_t n = std::min<std::size_t>(size, memory_body_.size() - memory_pos_);
    std::memcpy(dest, memory_body_.data() + memory_pos_, n);
    memory_pos_ += n;
    size = static_cast<uint32_t>(n);
    return true;
  }
  if (read_failed_) {
    size = 0;
    return false;
  }
  if (parser_->is_done()) {
    size = 0;
    return true;
  }
  for (;;) {
    if (buffer_.size() > 0) {
      boost::beast::error_code ec;
      const std::size_t got = parse_into(dest, size, ec).written;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) break;
      if (got > 0 || parser_->is_done()) {
        size = static_cast<uint32_t>(got);
        return true;
      }
    }
    if (!io_.fill(buffer_, read_timeout_)) break;
  }
  read_failed_ = true;
  size = 0;
  return false;
}

bool RequestBody::drain() {
  if (read_failed_) return false;
  if (in_memory_ || parser_->is_done()) return true;
  const uint64_t declared = parser_->content_length().value_or(0);
  if (declared > kDrainBytes) return false;
  char sink[4096];
  for (;;) {
    uint32_t n = sizeof sink;
    if (!read(sink, n)) break;
    if (n == 0) return true;
  }
  return false;
}

}  // namespace hosts::embedded
