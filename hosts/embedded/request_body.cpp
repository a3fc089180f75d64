/*
 * Moves one request's body from the connection's buffer to the extension, first a delivered part
 * and then the rest on demand. start() resets the state, take_buffered() can be repeated as bytes
 * arrive until it says ready, and deliver() fixes the first part and the total. read() then
 * continues where deliver() stopped, out of memory_body_ for a chunked body and through the parser
 * otherwise, and drain() empties the remainder through read().
 */
#include "hosts/embedded/request_body.h"

#include <algorithm>
#include <cstring>

#include "hosts/ecb/control_block.h"

namespace hosts::embedded {
namespace http = boost::beast::http;

namespace {
// A chunked body grows in steps of this much while it is de-chunked.
constexpr std::size_t kChunkedStep = 16 * 1024;
}  // namespace

RequestParser::Piece RequestBody::parse_into(void* data, std::size_t size, boost::beast::error_code& ec) {
  const RequestParser::Piece piece = parser_->parse(buffer_.data(), data, size, ec);
  // What the parser did not consume stays in buffer_, because after need_more the same bytes must
  // be offered again with those that follow.
  buffer_.consume(piece.consumed);
  return piece;
}

void RequestBody::start(RequestParser& parser, Clock::time_point now) {
  parser_ = &parser;
  started_ = now;
  received_ = buffer_.size();
  in_memory_ = false;
  read_failed_ = false;
  memory_pos_ = 0;
  delivered_ = 0;
  refusal_status_ = 0;
  delivered_data_ = nullptr;
  total_bytes_ = 0;
  memory_body_.clear();
}

RequestBody::Clock::time_point RequestBody::deadline() const {
  auto allowed = std::chrono::duration_cast<Clock::duration>(options_.body_timeout);
  if (options_.min_body_rate > 0) {
    // 1250 bytes at a min_body_rate of 500 add 1250 * 1000 / 500 = 2500 ms; multiplying first
    // keeps the fraction of a second. A rate of 0 must not reach the division.
    allowed += std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(received_ * 1000 / options_.min_body_rate));
  }
  return started_ + allowed;
}

RequestBody::Delivery RequestBody::take_buffered() {
  if (!parser_->chunked()) {
    // Nothing is parsed here, only counted: a body without a Content-Length gives 0 and is ready
    // at once.
    const uint64_t part = std::min<uint64_t>(parser_->content_length().value_or(0), ecb::kDeliveredBytes);
    return buffer_.size() >= part ? Delivery::ready : Delivery::more;
  }
  // The chunked body is de-chunked straight into memory as it comes.
  while (!parser_->is_done() && buffer_.size() > 0) {
    const std::size_t had = memory_body_.size();
    memory_body_.resize(had + kChunkedStep);
    boost::beast::error_code ec;
    const RequestParser::Piece piece = parse_into(memory_body_.data() + had, kChunkedStep, ec);
    // Cut back to what was written. 20 KiB cannot fit one 16 KiB step, so need_buffer is no
    // failure here and the loop adds another step.
    memory_body_.resize(had + piece.written);
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      refusal_status_ = RequestParser::status_for(ec);
      return Delivery::refused;
    }
    if (ec == http::error::need_more || piece.consumed == 0) break;
  }
  return parser_->is_done() ? Delivery::ready : Delivery::more;
}

RequestBody::Delivery RequestBody::deliver(uint8_t* preload, std::size_t preload_size, bool client_failed) {
  read_failed_ = client_failed;
  if (parser_->chunked()) {
    // The extension is told the length of a chunked body (CONTENT_LENGTH,
    // cbTotalBytes) as for any other body.
    total_bytes_ = memory_body_.size();
    delivered_ = std::min<std::size_t>(memory_body_.size(), ecb::kDeliveredBytes);
    delivered_data_ = reinterpret_cast<const uint8_t*>(memory_body_.data());
    // read() goes on right after the delivered part. delivered_data_ points into memory_body_, so
    // the string must not change while the extension uses it.
    memory_pos_ = delivered_;
    in_memory_ = true;
    return Delivery::ready;
  }
  delivered_data_ = preload;
  preload_size = std::min<std::size_t>(preload_size, ecb::kDeliveredBytes);
  Delivery result = Delivery::ready;
  while (!parser_->is_done() && buffer_.size() > 0 && delivered_ < preload_size) {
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
  total_bytes_ = parser_->content_length().value_or(0);
  return result;
}

bool RequestBody::fill() {
  const auto left = deadline() - Clock::now();
  if (left <= Clock::duration::zero()) return false;
  // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not 0.
  const auto wait = std::min(options_.read_timeout, std::chrono::ceil<std::chrono::milliseconds>(left));
  const std::size_t had = buffer_.size();
  if (!io_.fill(buffer_, wait)) return false;
  received_ += buffer_.size() - had;
  return true;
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
      // Success with 0 bytes means the end of the body, so an empty result before the parser is
      // done has to wait for more input instead.
      if (got > 0 || parser_->is_done()) {
        size = static_cast<uint32_t>(got);
        return true;
      }
    }
    if (!fill()) break;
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
    // read() overwrites n with what it got, so the full room is set again each round.
    uint32_t n = sizeof sink;
    if (!read(sink, n)) break;
    if (n == 0) return true;
  }
  return false;
}

}  // namespace hosts::embedded
