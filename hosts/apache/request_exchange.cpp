#include "hosts/apache/request_exchange.h"

#include <apr_strings.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <malloc.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "hosts/apache/identity.h"
#include "hosts/apache/module.h"
#include "hosts/apache/request_body.h"
#include "hosts/ecb/cgi_variables.h"
#include "hosts/ecb/control_block.h"
#include "hosts/ecb/response_head.h"
#include "hosts/ecb/server_variables.h"

namespace hosts::apache {
namespace {

// A request body from this size on leaves glibc's arena of the thread that
// served it (the extension holds the body and parses it) holding that much
// again, which the arena keeps: 25 such requests at once would leave a child
// a gigabyte larger for good. When the last of a burst of them ends, the free
// memory of every arena goes back to the system.
constexpr uint64_t kLargeBody = 1024 * 1024;
std::atomic<int> large_bodies_in_flight{0};

class LargeBodyTrim {
 public:
  LargeBodyTrim() { large_bodies_in_flight.fetch_add(1, std::memory_order_relaxed); }
  ~LargeBodyTrim() {
    if (large_bodies_in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) ::malloc_trim(0);
  }
  LargeBodyTrim(const LargeBodyTrim&) = delete;
  LargeBodyTrim& operator=(const LargeBodyTrim&) = delete;
};

std::string_view text(const char* s) { return s ? std::string_view{s} : std::string_view{}; }

class RequestExchange final : public ecb::Exchange {
 public:
  RequestExchange(request_rec* r, const Mount& mount) : r_(r), mount_(mount), body_(r, mount) {}

  int run(std::string_view path_info, ecb::ExtensionLibrary& library) {
    if (const int status = body_.start(); status != OK) return status;
    std::optional<LargeBodyTrim> trim;
    if (body_.total_bytes() >= kLargeBody) trim.emplace();
    ecb::ControlBlock cb(*this);
    fill_variables(cb.variables(), path_info);
    ecb::RequestFields f;
    f.method = text(r_->method);
    f.query = text(r_->args);
    f.path_info = path_info;
    f.path_translated = path_translated_;
    f.content_type = content_type_;
    f.total_bytes = static_cast<uint32_t>(body_.total_bytes());
    f.delivered = body_.delivered();
    f.delivered_bytes = static_cast<uint32_t>(body_.delivered_bytes());
    EXTENSION_CONTROL_BLOCK& block = cb.prepare(f);
    status_code_ = &block.dwHttpStatusCode;
    const uint32_t rc = library.http_extension_proc(block);
    status_code_ = nullptr;
    return finish(rc);
  }

  bool read_client(void* buffer, uint32_t& size) override { return body_.read(buffer, size); }

  bool write_client(const void* data, uint32_t& size) override {
    if (write_failed_ || r_->connection->aborted) {
      write_failed_ = true;
      size = 0;
      return false;
    }
    if (!head_sent_) {
      // Body bytes before any header: the extension writes the whole HTTP
      // reply itself, which can only end with the connection.
      head_sent_ = true;
      raw_output_ = true;
      r_->assbackwards = 1;
      r_->connection->keepalive = AP_CONN_CLOSE;
    }
    std::size_t n = size;
    if (no_body_) {
      body_bytes_ += n;
      return true;
    }
    if (declared_length_ && !raw_output_) {
      const uint64_t room = *declared_length_ > body_bytes_ ? *declared_length_ - body_bytes_ : 0;
      if (n > room) {
        // More than the declared length would be read as the next reply.
        n = static_cast<std::size_t>(room);
        r_->connection->keepalive = AP_CONN_CLOSE;
      }
    }
    if (n > 0 && ap_rwrite(data, static_cast<int>(n), r_) < 0) {
      write_failed_ = true;
      size = 0;
      return false;
    }
    body_bytes_ += n;
    return true;
  }

  bool send_response_header(std::string_view status_text, std::string_view block) override {
    if (head_sent_) return false;
    head_sent_ = true;
    const int fallback = status_code_ ? static_cast<int>(*status_code_) : 200;
    ecb::parse_response_head(status_text, block, fallback, head_);
    r_->status = head_.status;
    r_->status_line = apr_psprintf(r_->pool, "%03d %s", head_.status, head_.reason.c_str());
    // The lines go into headers_out in the extension's order, Content-Type
    // and Content-Length too: httpd's header filter sets both again with
    // apr_table_setn, which keeps a field where it stands, while a field it
    // adds comes last. httpd's own Date and Server still lead, and
    // Connection or Keep-Alive follow the extension's lines.
    std::string_view lines = head_.lines;
    while (!lines.empty()) {
      // parse_response_head leaves only well-formed "Name: value\r\n" lines.
      const std::size_t eol = lines.find("\r\n");
      const std::string_view line = lines.substr(0, eol);
      lines.remove_prefix(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || line.size() < colon + 2) continue;
      const char* name = apr_pstrmemdup(r_->pool, line.data(), colon);
      const std::string_view value_text = line.substr(colon + 2);
      const char* value = apr_pstrmemdup(r_->pool, value_text.data(), value_text.size());
      if (strcasecmp(name, "Content-Type") == 0) {
        apr_table_setn(r_->headers_out, "Content-Type", value);
        ap_set_content_type(r_, value);
      } else if (strcasecmp(name, "Content-Length") == 0) {
        // Only a length parse_response_head trusts is left among the lines.
        if (head_.content_length) ap_set_content_length(r_, static_cast<apr_off_t>(*head_.content_length));
      } else {
        apr_table_addn(r_->headers_out, name, value);
      }
    }
    no_body_ = r_->header_only || ecb::status_has_no_body(head_.status);
    if (head_.content_length) declared_length_ = head_.content_length;
    if (head_.close || body_.read_failed()) r_->connection->keepalive = AP_CONN_CLOSE;
    return true;
  }

 private:
  void fill_variables(ecb::ServerVariables& v, std::string_view path_info) {
    conn_rec* c = r_->connection;
    content_type_.assign(text(apr_table_get(r_->headers_in, "Content-Type")));
    path_translated_.assign(text(ap_document_root(r_)));
    while (!path_translated_.empty() && path_translated_.back() == '/') path_translated_.pop_back();
    path_translated_.append(path_info);
    char remote_port[8], local_port[8];
    auto port = [](char (&out)[8], apr_port_t n) {
      auto [end, ec] = std::to_chars(out, out + sizeof out, n);
      (void)ec;
      return std::string_view(out, static_cast<std::size_t>(end - out));
    };
    ecb::CgiRequest cgi;
    cgi.protocol = text(r_->protocol);
    cgi.method = text(r_->method);
    cgi.url = text(r_->uri);
    cgi.script_name = mount_.prefix == "/" ? std::string_view{} : std::string_view{mount_.prefix};
    cgi.path_info = path_info;
    cgi.path_translated = path_translated_;
    cgi.query = text(r_->args);
    cgi.content_type = content_type_;
    cgi.content_length = body_.total_bytes();
    cgi.remote_addr = text(r_->useragent_ip);
    cgi.remote_port = port(remote_port, r_->useragent_addr ? r_->useragent_addr->port : c->client_addr->port);
    cgi.local_addr = text(c->local_ip);
    cgi.local_port = port(local_port, c->local_addr->port);
    cgi.secure = std::strcmp(ap_http_scheme(r_), "https") == 0;
    cgi.software = text(ap_get_server_banner());
    cgi.host = text(apr_table_get(r_->headers_in, "Host"));
    ecb::fill_cgi_variables(v, cgi);
    const apr_array_header_t* headers = apr_table_elts(r_->headers_in);
    const auto* entries = reinterpret_cast<const apr_table_entry_t*>(headers->elts);
    for (int i = 0; i < headers->nelts; ++i) {
      if (entries[i].key != nullptr) v.add_header(entries[i].key, text(entries[i].val));
    }
    fill_identity(r_, v);
  }

  int finish(uint32_t rc) {
    if (!head_sent_) {
      // The extension wrote nothing: an empty reply says how it ended.
      if (rc != HSE_STATUS_SUCCESS && rc != HSE_STATUS_SUCCESS_AND_KEEP_CONN) return HTTP_INTERNAL_SERVER_ERROR;
      r_->status = HTTP_OK;
      ap_set_content_length(r_, 0);
      return OK;
    }
    if (!raw_output_ && declared_length_ && !no_body_ && body_bytes_ != *declared_length_) {
      r_->connection->keepalive = AP_CONN_CLOSE;  // the client would wait for the missing bytes
    }
    return OK;
  }

  request_rec* r_;
  const Mount& mount_;
  RequestBody body_;
  bool write_failed_ = false;
  bool head_sent_ = false;
  bool raw_output_ = false;
  bool no_body_ = false;
  uint64_t body_bytes_ = 0;
  std::optional<uint64_t> declared_length_;
  const uint32_t* status_code_ = nullptr;
  ecb::ResponseHead head_;
  std::string content_type_, path_translated_;
};

}  // namespace

int serve_request(request_rec* r, const Mount& mount, std::string_view path_info,
                  hosts::ecb::ExtensionLibrary& library) {
  try {
    RequestExchange exchange(r, mount);
    return exchange.run(path_info, library);
  } catch (const std::exception& e) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "isapi_host: %s", e.what());
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "isapi_host: unknown failure");
  }
  return HTTP_INTERNAL_SERVER_ERROR;
}

}  // namespace hosts::apache
