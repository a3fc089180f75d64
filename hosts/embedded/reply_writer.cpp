/*
 * Turns one request's reply into HTTP bytes, collects them in out_ and passes them to the output
 * in batches. reset must come first, as it clears the flags of the previous reply; then
 * send_header fixes the framing, write adds body bytes within it, and finish completes the body
 * and flushes. host_reply is the other path, a whole reply in one call. close_after_ gathers the
 * reasons to end the connection, and once write_failed_ is set, later bytes are dropped until the
 * next reset.
 */
#include "hosts/embedded/reply_writer.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "hosts/embedded/time_text.h"

namespace hosts::embedded {
namespace {

// 24 characters hold any 64-bit value: at most 20 digits in decimal, 16 in hexadecimal.
void append_number(std::string& out, uint64_t v, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

std::string_view date_line() {
  // Formatted once per thread per second.
  thread_local std::time_t cached = -1;
  thread_local std::string line;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != cached) {
    cached = secs;
    line = "Date: " + http_date(now) + "\r\n";
  }
  // The view points into this thread's string, so it must be copied before a later call on the
  // thread formats a new second.
  return line;
}

void ReplyWriter::reset(const ReplyContext& context) {
  context_ = context;
  head_sent_ = false;
  raw_output_ = false;
  chunked_ = false;
  no_body_ = false;
  close_after_ = false;
  write_failed_ = false;
  body_bytes_ = 0;
  status_ = 0;
  out_.clear();
}

bool ReplyWriter::send_header(std::string_view status_text, std::string_view block, int fallback_status,
                              bool must_close) {
  if (head_sent_) return false;
  head_sent_ = true;
  ecb::parse_response_head(status_text, block, fallback_status, head_);
  status_ = head_.status;
  no_body_ = context_.head_only || ecb::status_has_no_body(status_);
  if (head_.close || must_close || !context_.keep_alive) close_after_ = true;
  // Without a declared length the client needs another way to find the end of the body: chunks in
  // HTTP/1.1, the end of the connection in HTTP/1.0, which knows no chunks.
  if (!head_.content_length && !no_body_) {
    if (context_.version == 11) {
      chunked_ = true;
    } else {
      close_after_ = true;  // the end of the connection ends the body
    }
  }
  out_.append("HTTP/1.1 ");
  append_number(out_, static_cast<uint64_t>(status_));
  out_.push_back(' ');
  out_.append(head_.reason).append("\r\n");
  out_.append(head_.lines);
  out_.append(date_line());
  out_.append(context_.own_fields);
  if (chunked_) out_.append("Transfer-Encoding: chunked\r\n");
  // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones end unless told
  // otherwise, so just the departure from the default is spelled out.
  if (close_after_) {
    out_.append("Connection: close\r\n");
  } else if (context_.version == 10) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  return true;
}

bool ReplyWriter::write(const void* data, uint32_t& size) {
  if (write_failed_) {
    size = 0;
    return false;
  }
  if (!head_sent_) {
    // Body bytes before any header: the extension writes the whole HTTP
    // reply itself, which can only end with the connection.
    head_sent_ = true;
    raw_output_ = true;
    close_after_ = true;
    status_ = 200;
  }
  const char* p = static_cast<const char*>(data);
  std::size_t n = size;
  if (raw_output_) {
    out_.append(p, n);
  } else if (!no_body_) {
    if (head_.content_length) {
      // With a length of 10 and 8 bytes written, room is 2: a write of 5 adds 2 bytes. size is
      // left at 5, so the extension sees its write accepted in full.
      const uint64_t room = *head_.content_length > body_bytes_ ? *head_.content_length - body_bytes_ : 0;
      if (n > room) {
        // More than the declared length would be read as the next reply.
        n = static_cast<std::size_t>(room);
        close_after_ = true;
      }
      out_.append(p, n);
    } else if (chunked_) {
      // A chunk of size 0 would end the body; an empty write is no chunk.
      if (n == 0) return true;
      // Chunk sizes are hexadecimal: 26 bytes go out as "1a", CRLF, the data, CRLF.
      append_number(out_, n, 16);
      out_.append("\r\n").append(p, n).append("\r\n");
    } else {
      out_.append(p, n);
    }
  }
  // Counted even when no_body_ drops the bytes; body_bytes() then reports 0.
  body_bytes_ += n;
  if (out_.size() >= kFlushBytes && !flush()) {
    size = 0;
    return false;
  }
  return true;
}

void ReplyWriter::finish(bool succeeded, bool must_close) {
  if (!head_sent_) {
    // The extension wrote nothing: a reply of our own says how it ended.
    send_header(succeeded ? "200 OK" : "500 Internal Server Error", "Content-Length: 0\r\n\r\n", 200,
                must_close);
  }
  if (chunked_) out_.append("0\r\n\r\n");
  // raw_output_ is tested first because head_ is not cleared by reset and may still describe an
  // earlier reply.
  if (!raw_output_ && head_.content_length && !no_body_ && body_bytes_ != *head_.content_length) {
    close_after_ = true;  // the client would wait for the missing bytes
  }
  flush();
}

void ReplyWriter::host_reply(int status, bool close, std::string_view fields) {
  status_ = status;
  no_body_ = context_.head_only;
  const std::string_view phrase = ecb::reason_phrase(status);
  // For 404 the body is "404 Not Found" and a newline, 14 bytes. Content-Length states that size
  // for HEAD too, though the body is left out.
  std::string body = std::to_string(status) + " " + std::string(phrase) + "\n";
  out_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(phrase).append("\r\n");
  out_.append(date_line());
  out_.append(context_.own_fields);
  out_.append("Content-Type: text/plain\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  out_.append(fields);
  if (close || !context_.keep_alive) {
    close_after_ = true;
    out_.append("Connection: close\r\n");
  }
  out_.append("\r\n");
  if (!context_.head_only) out_.append(body);
  body_bytes_ = context_.head_only ? 0 : body.size();
  flush();
}

// Goes straight to the output past out_, so it belongs before any reply bytes are collected, or it
// would overtake them.
bool ReplyWriter::send_interim(std::string_view bytes) {
  if (!output_.write_all(bytes.data(), bytes.size())) write_failed_ = true;
  return !write_failed_;
}

bool ReplyWriter::flush() {
  // After a failed write the collected bytes are discarded, so out_ cannot grow for a client that
  // is gone.
  if (out_.empty() || write_failed_) {
    out_.clear();
    return !write_failed_;
  }
  if (!output_.write_all(out_.data(), out_.size())) write_failed_ = true;
  out_.clear();
  return !write_failed_;
}

}  // namespace hosts::embedded
