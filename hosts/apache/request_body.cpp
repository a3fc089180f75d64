/*
 * Takes one request body from httpd's input filters in one of two ways, chosen by start(), which
 * has to run before read(). A body with a length is read only as far as the part delivered with
 * the call; the rest is pulled through a read-ahead buffer while the extension reads. A chunked
 * body is taken whole, into memory and then a file, and later reads are served from there by
 * position. Both ways get their bytes through pull(), and a failed read sets read_failed_, after
 * which read() keeps returning false.
 */
#include "hosts/apache/request_body.h"

#include <apr_buckets.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <fcntl.h>
#include <http_log.h>
#include <http_protocol.h>
#include <unistd.h>
#include <util_filter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hosts/apache/module.h"

namespace hosts::apache {
namespace {

// The most body bytes asked of httpd's input filters at a time.
constexpr apr_size_t kReadPiece = 64 * 1024;

// Gets the address of file_, not its value, so the RequestBody must still exist when the pool is
// destroyed; its destructor destroys the pool before the members go.
apr_status_t close_file(void* data) {
  const int fd = *static_cast<int*>(data);
  if (fd >= 0) ::close(fd);
  return APR_SUCCESS;
}

}  // namespace

RequestBody::RequestBody(request_rec* r, const Mount& mount) : r_(r), mount_(mount) {
  // A child of r->pool, so this object has to be destroyed before that pool is: the destructor
  // destroys pool_ itself.
  apr_pool_create(&pool_, r->pool);
  apr_pool_tag(pool_, "isapi_host_body");
  bb_ = apr_brigade_create(pool_, r->connection->bucket_alloc);
}

// The body's memory and file go back now, not when httpd ends the request.
RequestBody::~RequestBody() { apr_pool_destroy(pool_); }

int RequestBody::start() {
  if (const int status = ap_setup_client_block(r_, REQUEST_CHUNKED_DECHUNK); status != OK) return status;
  return r_->read_chunked ? take_chunked() : take_with_length();
}

// On entry n is the room at dst, on return the bytes copied. Success with n at 0 is possible, when
// only metadata buckets came, so callers loop until at_end_ rather than take 0 for the end.
apr_status_t RequestBody::pull(char* dst, apr_size_t& n) {
  apr_brigade_cleanup(bb_);
  const apr_size_t want = std::min(n, kReadPiece);
  n = 0;
  apr_status_t rv = ap_get_brigade(r_->input_filters, bb_, AP_MODE_READBYTES, APR_BLOCK_READ, want);
  if (rv != APR_SUCCESS) {
    apr_brigade_cleanup(bb_);
    return rv;
  }
  for (apr_bucket* b = APR_BRIGADE_FIRST(bb_); b != APR_BRIGADE_SENTINEL(bb_); b = APR_BUCKET_NEXT(b)) {
    if (APR_BUCKET_IS_EOS(b)) {
      at_end_ = true;
      break;
    }
    // Error and EOS buckets are metadata too, so both tests have to come before the one that skips
    // metadata.
    if (AP_BUCKET_IS_ERROR(b)) {
      rv = APR_EGENERAL;
      break;
    }
    if (APR_BUCKET_IS_METADATA(b)) continue;
    const char* data = nullptr;
    apr_size_t len = 0;
    rv = apr_bucket_read(b, &data, &len, APR_BLOCK_READ);
    if (rv != APR_SUCCESS) break;
    len = std::min(len, want - n);
    std::memcpy(dst + n, data, len);
    n += len;
  }
  apr_brigade_cleanup(bb_);
  return rv;
}

void RequestBody::fail_read() {
  // The body's framing is lost: nothing more can be read on this connection.
  read_failed_ = true;
  r_->connection->keepalive = AP_CONN_CLOSE;
}

int RequestBody::take_with_length() {
  total_ = r_->remaining > 0 ? static_cast<uint64_t>(r_->remaining) : 0;
  if (total_ > mount_.max_body_bytes) {
    r_->connection->keepalive = AP_CONN_CLOSE;
    return HTTP_REQUEST_ENTITY_TOO_LARGE;
  }
  at_end_ = total_ == 0;
  // With 100000 bytes announced and delivered_bytes at 49152, 49152 bytes are read here and
  // ReadClient starts at position 49152. If reading fails early, total_ still holds the announced
  // length and delivered_ what really came.
  memory_size_ = static_cast<std::size_t>(std::min<uint64_t>(total_, mount_.delivered_bytes));
  memory_ = static_cast<char*>(apr_palloc(pool_, std::max<std::size_t>(memory_size_, 1)));
  while (delivered_ < memory_size_ && !at_end_) {
    apr_size_t n = memory_size_ - delivered_;
    if (pull(memory_ + delivered_, n) != APR_SUCCESS) {
      fail_read();  // the extension is still called: its ReadClient fails
      break;
    }
    delivered_ += n;
  }
  position_ = delivered_;
  return OK;
}

int RequestBody::take_chunked() {
  // RFC 9112 6.1: a chunked body on HTTP/1.0 is faulty framing; the
  // connection must close after this request.
  if (r_->proto_num < HTTP_VERSION(1, 1)) r_->connection->keepalive = AP_CONN_CLOSE;
  // At least delivered_bytes large, so that the delivered part is one contiguous block in memory_
  // and never reaches into the file.
  memory_size_ = std::max<std::size_t>(kMemoryBytes, mount_.delivered_bytes);
  memory_ = static_cast<char*>(apr_palloc(pool_, memory_size_));
  char* piece = nullptr;
  for (;;) {
    char* dst = memory_ + memory_used_;
    apr_size_t n = memory_size_ - memory_used_;
    // The file is used only once memory_ is full to the last byte, which lets read_spooled take
    // position_ - memory_used_ as the file offset.
    if (n == 0) {
      if (!piece) piece = static_cast<char*>(apr_palloc(pool_, kReadPiece));
      dst = piece;
      n = kReadPiece;
    }
    const apr_status_t rv = pull(dst, n);
    if (rv == AP_FILTER_ERROR) return AP_FILTER_ERROR;  // the filter answered already
    if (rv != APR_SUCCESS) {
      fail_read();
      return HTTP_BAD_REQUEST;
    }
    // Tested before the piece is stored or counted, so the file never grows past the limit.
    if (total_ + n > mount_.max_body_bytes) {
      r_->connection->keepalive = AP_CONN_CLOSE;
      return HTTP_REQUEST_ENTITY_TOO_LARGE;
    }
    if (dst == piece) {
      if (!store(piece, n)) {
        r_->connection->keepalive = AP_CONN_CLOSE;
        return HTTP_INTERNAL_SERVER_ERROR;
      }
    } else {
      memory_used_ += n;
    }
    total_ += n;
    if (at_end_) break;
  }
  spooled_ = true;
  delivered_ = static_cast<std::size_t>(std::min<uint64_t>(total_, mount_.delivered_bytes));
  position_ = delivered_;
  return OK;
}

// Appends to the body's file, made on first need in the temporary folder
// without a name (or unlinked at once), so nothing is left behind.
bool RequestBody::store(const char* data, std::size_t n) {
  if (file_ < 0) {
    const char* dir = nullptr;
    if (apr_temp_dir_get(&dir, pool_) != APR_SUCCESS) dir = "/tmp";
    file_ = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_ < 0) {
      char* name = apr_pstrcat(pool_, dir, "/isapi-host-body-XXXXXX", nullptr);
      file_ = ::mkostemp(name, O_CLOEXEC);
      if (file_ >= 0) ::unlink(name);
    }
    if (file_ < 0) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, APR_FROM_OS_ERROR(errno), r_,
                    "isapi_host: no temporary file for a chunked body in %s", dir);
      return false;
    }
    apr_pool_cleanup_register(pool_, &file_, close_file, apr_pool_cleanup_null);
  }
  while (n > 0) {
    const ssize_t w = ::write(file_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, APR_FROM_OS_ERROR(errno), r_,
                    "isapi_host: cannot write a chunked body to its temporary file");
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RequestBody::read(void* buffer, uint32_t& size) {
  return spooled_ ? read_spooled(buffer, size) : read_filters(buffer, size);
}

bool RequestBody::read_spooled(void* buffer, uint32_t& size) {
  if (read_failed_) {
    size = 0;
    return false;
  }
  // A read stops at the border between memory and file. With 65536 bytes in memory, position_ at
  // 49152 and 20000 asked for, 16384 are given; the next read starts at file offset 0.
  std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, total_ - position_));
  if (n > 0 && position_ < memory_used_) {
    n = std::min<std::size_t>(n, memory_used_ - static_cast<std::size_t>(position_));
    std::memcpy(buffer, memory_ + position_, n);
  } else if (n > 0) {
    ssize_t got;
    do {
      got = ::pread(file_, buffer, n, static_cast<off_t>(position_ - memory_used_));
    } while (got < 0 && errno == EINTR);
    // n is above 0 here, so 0 bytes means the file is shorter than total_ says. That is a failure,
    // since a size of 0 with true would tell the extension the body had ended.
    if (got <= 0) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, APR_FROM_OS_ERROR(errno), r_,
                    "isapi_host: cannot read a chunked body from its temporary file");
      read_failed_ = true;
      size = 0;
      return false;
    }
    n = static_cast<std::size_t>(got);
  }
  position_ += n;
  size = static_cast<uint32_t>(n);
  return true;
}

bool RequestBody::read_filters(void* buffer, uint32_t& size) {
  if (read_failed_) {
    size = 0;
    return false;
  }
  if (at_end_ && ahead_pos_ == ahead_len_) {
    size = 0;
    return true;
  }
  if (ahead_pos_ == ahead_len_) {
    // Whatever the extension asks for, the filters are asked for up to
    // 64 KiB: a body read one byte at a time costs no filter call per byte.
    if (!ahead_) ahead_ = static_cast<char*>(apr_palloc(pool_, kReadPiece));
    apr_size_t n = 0;
    // Repeats after a pull that brought no data, because returning 0 bytes before at_end_ would
    // look like the end of the body.
    while (n == 0 && !at_end_) {
      n = kReadPiece;
      if (pull(ahead_, n) != APR_SUCCESS) {
        fail_read();
        size = 0;
        return false;
      }
    }
    ahead_pos_ = 0;
    ahead_len_ = n;
  }
  // Gives only what is already buffered: after 100 bytes of a full 65536, a request for 70000 gets
  // the remaining 65436, and the next call pulls again.
  const std::size_t n = std::min<std::size_t>(size, ahead_len_ - ahead_pos_);
  std::memcpy(buffer, ahead_ + ahead_pos_, n);
  ahead_pos_ += n;
  position_ += n;
  size = static_cast<uint32_t>(n);
  return true;
}

}  // namespace hosts::apache
