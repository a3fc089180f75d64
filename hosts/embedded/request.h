#pragma once
// One request on a connection, from its parsed head to its access-log line:
// the host's checks (version, target, Expect), the origin a trusted proxy
// names, the body as the extension sees it, the server variables and the
// control block, the call of HttpExtensionProc and its ReadClient,
// WriteClient and header calls, the reply's framing and the bookkeeping of
// busy requests. The connection holds one and reuses it for each request it
// reads: it owns the socket, the waits and the hand-over between threads,
// and decides when and on which thread each step runs.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "hosts/ecb/control_block.h"
#include "hosts/embedded/forwarded.h"
#include "hosts/embedded/metrics.h"
#include "hosts/embedded/reply_writer.h"
#include "hosts/embedded/request_body.h"
#include "hosts/embedded/request_parser.h"
#include "hosts/embedded/request_target.h"
#include "hosts/embedded/server_state.h"
#include "hosts/embedded/server_variables.h"

namespace hosts::embedded {

class Request : private ecb::Exchange {
 public:
  // buffer: the connection's bytes not yet parsed, from which the body
  // comes; output: where the reply's bytes go.
  Request(ServerState& shared, const ConnectionAddresses& addresses, boost::beast::flat_buffer& buffer,
          ReplyOutput& output);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // A fresh parser for the next request's head; nothing of the last request
  // may show in a refusal of this one.
  RequestParser& begin_head();
  RequestParser& parser() { return *parser_; }

  enum class Start {
    done,        // answered by the host (or the client went away): the request is over
    await_body,  // bytes of the delivered part are still to come
    body_ready,  // the delivered part is there: the extension can be called
  };
  // The request whose head the parser has read: its checks, and the body
  // bytes at hand.
  Start start();
  RequestBody& body() { return body_; }

  // The body bytes delivered with the call go here (a worker's buffer, so
  // that idle connections cost no 48 KiB each).
  void use_delivery_buffer(uint8_t* buffer) { preload_ = buffer; }
  // Whether the request holds a slot of the call gate, which call() gives
  // back as soon as HttpExtensionProc returns.
  void hold_call(bool holds) { holds_call_ = holds; }
  // Calls the extension. client_failed: the client failed before the
  // delivered part of the body was complete.
  void call(bool client_failed);
  // The call gate refused the call, or the wait for it ran out: 503.
  void refuse_call(RequestRefusal reason);
  // A host reply before any request was read.
  void refuse(int status);
  // A reply of the host's own; close: the connection ends after it.
  void host_reply(int status, bool close, std::string_view fields = {});
  // The request is over: it no longer counts as busy.
  void finish();

  ReplyWriter& reply() { return writer_; }

  // Whether start() may hash a password: then it belongs on a worker, not
  // on an I/O thread whose other connections would wait.
  bool may_hash() const;

 private:
  bool has_body() const;
  // Who the caller is: Basic credentials where the mount needs them (false
  // when the request has been answered 401 or 429), and the certificate a
  // trusted proxy passed on.
  bool authenticate(const RequestHead& req);
  void fill_identity();
  // The client certificate of the request: a trusted proxy's Client-Cert,
  // or the connection's own.
  const ClientCertificate* client_certificate() const;
  std::string_view authenticated_user() const;
  void log_request();
  void count_refusal(int status);
  void begin_busy();

  bool read_client(void* buffer, uint32_t& size) override;
  bool write_client(const void* data, uint32_t& size) override;
  bool send_response_header(std::string_view status_text, std::string_view header_block) override;

  ServerState& shared_;
  const ConnectionAddresses& addresses_;
  ecb::ControlBlock cb_;
  RequestLimits limits_;
  RequestHead head_;  // storage the parser of each request fills
  std::optional<RequestParser> parser_;
  RequestBody body_;
  ReplyWriter writer_;

  // Numbers the request and takes a trusted proxy's id for it (req: none
  // for a request refused before it was read); the reply's own fields.
  void take_request_id(const RequestHead* req);

  bool busy_ = false;
  uint64_t request_number_ = 0;
  std::string proxy_request_id_;  // a trusted proxy's X-Request-ID or trace id; empty: the host's own
  std::string own_fields_;        // X-Request-ID for the reply, with --echo-request-id
  std::chrono::system_clock::time_point request_time_{};
  std::chrono::steady_clock::time_point request_start_{};
  ForwardedOrigin origin_;  // what a trusted proxy said of it
  std::array<std::string, 5> forwarding_storage_;
  std::string method_, target_, protocol_, content_type_, path_translated_;
  RequestTarget target_parts_;
  unsigned version_ = 11;
  bool keep_alive_request_ = false;
  bool head_only_ = false;
  bool holds_call_ = false;
  uint8_t* preload_ = nullptr;
  // The identity of the request.
  std::string user_;                         // of Basic authentication
  std::optional<ClientCertificate> proxied_;  // from a trusted proxy's Client-Cert
};

}  // namespace hosts::embedded
