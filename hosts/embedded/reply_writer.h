#pragma once
// The reply to one request as it goes on the wire: the status line and
// headers the extension sends, its body framed by Content-Length (clipped to
// it), by chunks, or by the end of the connection, no body for HEAD and for
// the statuses that have none, and the host's own short replies. Bytes are
// collected and written to the output in batches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hosts/ecb/response_head.h"

namespace hosts::embedded {

// Where the reply's bytes go; false when they could not be written.
class ReplyOutput {
 public:
  virtual ~ReplyOutput() = default;
  virtual bool write_all(const char* data, std::size_t size) = 0;
};

// What of the request decides the reply's framing.
struct ReplyContext {
  unsigned version = 11;  // 10 or 11
  bool keep_alive = false;
  bool head_only = false;
  // Header lines of the host's own for every reply, each ending in CRLF
  // (X-Request-ID); the caller keeps the text until the reply is done.
  std::string_view own_fields{};
};

class ReplyWriter {
 public:
  // Reply bytes collected before they are written while the extension runs.
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  explicit ReplyWriter(ReplyOutput& output) : output_(output) {}

  // Starts the reply to a new request.
  void reset(const ReplyContext& context);

  // HSE_REQ_SEND_RESPONSE_HEADER; false when a head was already sent.
  // fallback_status applies when status_text has no code; must_close when the
  // connection ends after this reply whatever the extension says.
  bool send_header(std::string_view status_text, std::string_view block, int fallback_status, bool must_close);
  // WriteClient: size becomes what was accepted (0 on failure).
  bool write(const void* data, uint32_t& size);
  // After HttpExtensionProc returned: a reply of our own when the extension
  // sent nothing (200 when it succeeded, else 500), the last chunk, and the
  // final write.
  void finish(bool succeeded, bool must_close);
  // A reply of the host's own ("404 Not Found" and a short text body),
  // written at once. close: the connection ends after it. fields: header
  // lines to add, each ending in CRLF.
  void host_reply(int status, bool close, std::string_view fields = {});
  // Bytes the host sends before the reply (100 Continue), written at once.
  bool send_interim(std::string_view bytes);

  bool flush();

  void close_after() { close_after_ = true; }
  bool closes() const { return close_after_; }
  bool write_failed() const { return write_failed_; }
  bool head_sent() const { return head_sent_; }
  int status() const { return status_; }
  // Body bytes of the reply as the access log counts them.
  uint64_t body_bytes() const { return no_body_ ? 0 : body_bytes_; }

 private:
  ReplyOutput& output_;
  ReplyContext context_;
  ecb::ResponseHead head_;
  bool head_sent_ = false, raw_output_ = false, chunked_ = false, no_body_ = false;
  bool close_after_ = false, write_failed_ = false;
  uint64_t body_bytes_ = 0;
  int status_ = 0;
  std::string out_;
};

// "Date: Tue, 22 Dec 2026 18:49:41 GMT\r\n" for the current second.
std::string_view date_line();

}  // namespace hosts::embedded
