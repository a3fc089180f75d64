#pragma once
// The body of one request as an extension sees it under httpd: the part
// delivered with the call, then ReadClient for the rest. A body with a
// length is read from httpd's input filters as the extension asks for it. A
// chunked body is de-chunked before the call, so that its length is known,
// into memory up to kMemoryBytes and beyond that into an unnamed temporary
// file. Everything lives in a sub-pool of the request's pool, given back
// when the body is destroyed, so a large body costs the child no more
// memory than a small one, and nothing of it outlives the request.
#include <apr_pools.h>
#include <httpd.h>

#include <cstddef>
#include <cstdint>

#include "hosts/apache/mount.h"

namespace hosts::apache {

class RequestBody {
 public:
  // The memory a chunked body may take before the rest goes to a file.
  static constexpr std::size_t kMemoryBytes = 64 * 1024;

  RequestBody(request_rec* r, const Mount& mount);
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Checks the body's length against the mount's limit and reads the part
  // that goes with the call. OK, or the HTTP status httpd is to answer
  // (413 over the limit, 400 for a broken chunked body, AP_FILTER_ERROR
  // when a filter has answered already).
  int start();

  const uint8_t* delivered() const { return reinterpret_cast<const uint8_t*>(memory_); }
  std::size_t delivered_bytes() const { return delivered_; }
  uint64_t total_bytes() const { return total_; }

  // ReadClient: up to size further bytes, 0 at the end; false once reading
  // failed (the client went away, the framing broke), and from then on.
  bool read(void* buffer, uint32_t& size);
  bool read_failed() const { return read_failed_; }

 private:
  // At most n bytes from the input filters into dst; n becomes what came.
  apr_status_t pull(char* dst, apr_size_t& n);
  int take_chunked();
  int take_with_length();
  bool store(const char* data, std::size_t n);
  bool read_spooled(void* buffer, uint32_t& size);
  bool read_filters(void* buffer, uint32_t& size);
  void fail_read();

  request_rec* r_;
  const Mount& mount_;
  apr_pool_t* pool_ = nullptr;
  apr_bucket_brigade* bb_ = nullptr;
  char* memory_ = nullptr;     // the delivered part; of a chunked body, its first memory_size_ bytes
  std::size_t memory_size_ = 0;
  std::size_t memory_used_ = 0;
  int file_ = -1;              // the rest of a chunked body, or -1
  bool spooled_ = false;       // a chunked body, all of it in memory_ and file_
  std::size_t delivered_ = 0;
  uint64_t total_ = 0;
  uint64_t position_ = 0;      // of the next byte ReadClient gives
  // Read ahead from the filters for ReadClient (a body with a length).
  char* ahead_ = nullptr;
  std::size_t ahead_pos_ = 0, ahead_len_ = 0;
  bool at_end_ = false;        // the filters have given the whole body
  bool read_failed_ = false;
};

}  // namespace hosts::apache
