/*
 * Takes one request at a time from its parsed head to the logged reply. begin_head readies a
 * parser; start reads the finished head, settles identity and request id, and either answers at
 * once or asks for the body. call then hands the request to the extension, whose reads and writes
 * come back through read_client, write_client and send_response_header. finish releases the body
 * and the busy mark. ServerState is shared between requests, its busy count guarded by a mutex,
 * while the strings held here belong to the current request.
 */
#include "hosts/embedded/request.h"

#include <boost/beast/core/string.hpp>

#include "hosts/embedded/access_entry.h"
#include "hosts/embedded/access_log.h"
#include "hosts/embedded/authenticator.h"
#include "hosts/embedded/call_gate.h"
#include "hosts/embedded/crash_note.h"
#include "hosts/embedded/request_id.h"
#include "hosts/ecb/extension_library.h"
#include "hosts/ecb/identity.h"

namespace hosts::embedded {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

}  // namespace

Request::Request(ServerState& shared, const ConnectionAddresses& addresses, beast::flat_buffer& buffer,
                 ReplyOutput& output)
    : shared_(shared),
      addresses_(addresses),
      cb_(*this),
      limits_{shared.options.max_header_bytes, shared.options.max_body_bytes},
      body_(buffer, shared.options),
      writer_(output) {}

// Clears what the last request left, so that a refusal before a head is read does not log the old
// method and target. An empty method_ is also how log_request knows that there are no fields to
// show.
RequestParser& Request::begin_head() {
  method_.clear();
  target_.clear();
  protocol_.clear();
  head_only_ = false;
  keep_alive_request_ = false;
  return parser_.emplace(head_, limits_);
}

// A Content-Length of 0 counts as no body. The replies in start pass this as their close flag: an
// unread body would otherwise be taken for the next request.
bool Request::has_body() const { return parser_->chunked() || parser_->content_length().value_or(0) > 0; }

// Paired with finish, which lowers the count and wakes those waiting on idle_cv. busy_ remembers
// that this request is counted.
void Request::begin_busy() {
  busy_ = true;
  std::scoped_lock lock(shared_.mutex);
  ++shared_.busy;
}

Request::Start Request::start() {
  request_time_ = std::chrono::system_clock::now();
  request_start_ = Clock::now();
  const RequestHead& req = parser_->head();
  // Without configured proxies the forwarding fields are ignored, since a client could write them
  // itself.
  origin_ = shared_.options.trusted_proxies.empty()
                ? ForwardedOrigin{}
                : resolve_forwarded(addresses_.remote_addr, forwarding_fields(req, forwarding_storage_),
                                    shared_.options.trusted_proxies);
  // Copied before any reply can go out, because host_reply logs the method, target and protocol.
  method_.assign(req.method());
  target_.assign(req.target());
  version_ = req.version();
  protocol_ = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
  keep_alive_request_ = parser_->keeps_connection();
  head_only_ = req.verb() == http::verb::head;
  // Must come before writer_.reset, which keeps a view of own_fields_; the string may not change
  // until the reply is done.
  take_request_id(&req);
  writer_.reset({version_, keep_alive_request_, head_only_, own_fields_});
  begin_busy();
  // Checked after the reset and begin_busy, so that even this reply has its framing and request id
  // set and its request counted as busy.
  if (version_ != 10 && version_ != 11) {
    host_reply(505, true);
    return Start::done;
  }
  if (!split_request_target(target_, shared_.options.mount, target_parts_)) {
    host_reply(target_parts_.bad ? 400 : 404, has_body());
    return Start::done;
  }
  // Before 100 Continue: a client without credentials sends no body.
  if (!authenticate(req)) return Start::done;
  if (auto expect = req[http::field::expect]; !expect.empty()) {
    if (!beast::iequals(expect, "100-continue")) {
      host_reply(417, true);
      return Start::done;
    }
    // The interim reply goes just to HTTP/1.1 clients, as HTTP/1.0 has none. If it cannot be
    // written the client is gone, and the request ends without a reply.
    if (version_ == 11 && has_body() && !writer_.send_interim("HTTP/1.1 100 Continue\r\n\r\n")) return Start::done;
  }
  body_.start(*parser_, request_start_);
  switch (body_.take_buffered()) {
    case RequestBody::Delivery::ready:
      return Start::body_ready;
    case RequestBody::Delivery::more:
      return Start::await_body;
    case RequestBody::Delivery::refused:
      host_reply(body_.refusal_status(), true);
      break;
    case RequestBody::Delivery::client_gone:
      writer_.close_after();  // nothing to answer
      break;
  }
  return Start::done;
}

bool Request::may_hash() const {
  return shared_.auth != nullptr &&
         shared_.auth->would_hash(first_field(parser_->head(), "Authorization"), Clock::now());
}

// False means the refusal has already been sent and logged. The proxy's certificate is recorded
// first and does not decide the result; that is up to the Authenticator, and without one the
// request passes.
bool Request::authenticate(const RequestHead& req) {
  user_.clear();
  proxied_.reset();
  // A TLS-terminating proxy passes the client's certificate on (RFC 9440);
  // from any other peer the fields are only fields.
  if (shared_.client_ca && !shared_.options.trusted_proxies.empty() &&
      shared_.options.trusted_proxies.contains(addresses_.remote_addr)) {
    // One Byte Sequence (RFC 9440): two lines of it are no certificate, so
    // that a client's own line cannot win over the one a proxy adds.
    std::optional<std::string_view> field;
    unsigned lines = 0;
    for (std::size_t i = 0; i < req.field_count(); ++i) {
      const RequestHead::Field f = req.field(i);
      // The name is compared first, so lines counts matching fields alone and the first one's
      // value is kept.
      if (beast::iequals(f.name, "Client-Cert") && ++lines == 1) field = f.value;
    }
    if (lines == 1) {
      if (Certificate cert = parse_client_cert_field(*field)) {
        // A missing chain field leaves an empty chain, and the certificate is verified without
        // intermediates. A chain that cannot be parsed becomes nullopt, so the certificate is
        // still described but not trusted.
        std::optional<std::vector<Certificate>> chain = std::vector<Certificate>{};
        if (auto chain_field = first_field(req, "Client-Cert-Chain")) chain = parse_client_cert_chain(*chain_field);
        const bool trusted =
            chain && verify_client_certificate(shared_.client_ca->current().get(), cert.get(), *chain);
        proxied_ = describe_client(cert.get(), trusted, shared_.options.tls_user_attribute);
      }
    }
  }
  Authenticator* auth = shared_.auth;
  if (auth == nullptr) return true;
  const auto verb = req.verb();
  // Passes without looking at the Authorization field, so user_ stays empty even if a client sent
  // credentials.
  if (shared_.options.auth_open_get && (verb == http::verb::get || verb == http::verb::head)) return true;
  // One Authorization field at most (RFC 9110 11.6.2): two are no credentials.
  std::optional<std::string_view> authorization;
  unsigned fields = 0;
  for (std::size_t i = 0; i < req.field_count(); ++i) {
    const RequestHead::Field f = req.field(i);
    if (beast::iequals(f.name, "Authorization") && ++fields == 1) authorization = f.value;
  }
  // "-" is outside the standard Base64 alphabet. The check thus sees a field that is present but
  // carries neither of the two values sent.
  if (fields > 1) authorization = "Basic -";
  // Behind a trusted proxy the check is given the forwarded client; with the peer's address, all
  // the proxy's clients would look like one.
  const std::string_view client = origin_.client ? std::string_view(*origin_.client) : addresses_.remote_addr;
  Authenticator::Verdict verdict = auth->check(authorization, client, Clock::now());
  if (verdict.allowed) {
    shared_.metrics.authenticated();
    user_ = std::move(verdict.user);
    return true;
  }
  shared_.metrics.authentication_failed(verdict.refusal);
  // A cooling refusal asks the client to wait and carries no challenge; the others get 401 with
  // one.
  if (verdict.refusal == AuthRefusal::cooling) {
    host_reply(429, has_body(), "Retry-After: " + std::to_string(verdict.retry_after.count()) + "\r\n");
  } else {
    host_reply(401, has_body(), auth->challenge());
  }
  return false;
}

const ClientCertificate* Request::client_certificate() const {
  const TlsPeer& tls = addresses_.tls;
  // The certificate a proxy passed on comes before the connection's own, which in that case is the
  // proxy's.
  return proxied_ ? &*proxied_ : tls.client ? &*tls.client : nullptr;
}

// A Basic user goes before a certificate's user, the same order as in fill_identity, so the log
// and the extension name the same one. An untrusted certificate gives an empty name.
std::string_view Request::authenticated_user() const {
  if (!user_.empty()) return user_;
  const ClientCertificate* client = client_certificate();
  return client && client->trusted ? std::string_view(client->user) : std::string_view{};
}

void Request::fill_identity() {
  const TlsPeer& tls = addresses_.tls;
  const ClientCertificate* client = client_certificate();
  ecb::Identity who;
  who.secure = addresses_.secure;
  who.cipher_bits = tls.cipher_bits;
  who.server = addresses_.secure ? &tls.server : nullptr;
  who.client = client ? &client->text : nullptr;
  who.client_trusted = client && client->trusted;
  who.host_checks_basic = shared_.auth != nullptr;
  if (!user_.empty()) {
    who.auth_type = ecb::kAuthBasic;
    who.user = user_;
  } else if (client && client->trusted) {
    who.auth_type = ecb::kAuthCertificate;
    who.user = client->user;
  }
  ecb::fill_identity_variables(cb_.variables(), who);
}

void Request::refuse_call(RequestRefusal reason) {
  // Counted here because count_refusal, which host_reply runs, knows no reason for 503.
  shared_.metrics.request_refused(reason);
  // What the body has left is unread: the connection ends with the reply.
  host_reply(503, true, "Retry-After: 1\r\n");
}

void Request::call(bool client_failed) {
  // The slot is given back as soon as HttpExtensionProc returns, before the
  // reply's last bytes go out.
  auto leave_gate = [this] {
    // The flag makes a second call harmless, as well as a call without a slot, so the gate is left
    // once for each slot held.
    if (!holds_call_) return;
    holds_call_ = false;
    shared_.gate->leave();
  };
  // Comes before the variables are filled, as they need the body's total size. On a refusal the
  // extension is not run, and the slot is given back before the reply.
  if (body_.deliver(preload_, ecb::kDeliveredBytes, client_failed) == RequestBody::Delivery::refused) {
    leave_gate();
    return host_reply(body_.refusal_status(), true);
  }
  content_type_.assign(head_[http::field::content_type]);
  // The path is a plain join: root "/srv/www" and path info "/a/b" give "/srv/www/a/b".
  path_translated_ = shared_.document_root;
  path_translated_.append(target_parts_.path_info);
  fill_server_variables(cb_.variables(), head_,
                        {protocol_, method_, target_parts_, path_translated_, content_type_, body_.total_bytes(),
                         addresses_});
  // Applied after fill_server_variables, which was given the connection's own addresses.
  if (origin_.any()) apply_forwarded_origin(cb_.variables(), origin_);
  fill_identity();
  ecb::RequestFields f;
  f.method = method_;
  f.query = target_parts_.query;
  f.path_info = target_parts_.path_info;
  f.path_translated = path_translated_;
  f.content_type = content_type_;
  f.total_bytes = static_cast<uint32_t>(body_.total_bytes());
  f.delivered = body_.delivered();
  f.delivered_bytes = static_cast<uint32_t>(body_.delivered_bytes());
  EXTENSION_CONTROL_BLOCK& ecb = cb_.prepare(f);
  shared_.metrics.extension_entered();
  uint32_t rc;
  {
    // The inner scope ends the note as soon as the extension returns, so it does not cover the
    // sending of the reply.
    const CallNote note(method_, target_, protocol_);
    rc = shared_.extension.http_extension_proc(ecb);
  }
  shared_.metrics.extension_left();
  leave_gate();
  // closing() is asked again, since a shutdown may have begun while the extension ran.
  writer_.finish(rc == HSE_STATUS_SUCCESS || rc == HSE_STATUS_SUCCESS_AND_KEEP_CONN,
                 shared_.closing() || body_.read_failed());
  // Logged after the final write, when the status and body byte count are settled, and before the
  // drain, whose time is thus not in the duration.
  log_request();
  // What the extension left unread is dropped, so the next request on this
  // connection starts where it should.
  if (!writer_.closes() && !writer_.write_failed() && !body_.drain()) writer_.close_after();
}

void Request::finish() {
  body_.release();
  // A request that was never marked busy, or is finished twice, must not lower the count again.
  if (!busy_) return;
  busy_ = false;
  std::scoped_lock lock(shared_.mutex);
  --shared_.busy;
  shared_.idle_cv.notify_all();
}

// Answers without reading a head: the times are taken now, the origin is emptied and the request
// id is made without fields. The connection ends with the reply.
void Request::refuse(int status) {
  request_time_ = std::chrono::system_clock::now();
  request_start_ = Clock::now();
  origin_ = {};
  take_request_id(nullptr);
  writer_.reset({version_, keep_alive_request_, head_only_, own_fields_});
  host_reply(status, true);
}

void Request::host_reply(int status, bool close, std::string_view fields) {
  // Counted before the reply goes: a client that has it sees the count.
  count_refusal(status);
  writer_.host_reply(status, close || shared_.closing(), fields);
  log_request();
}

void Request::count_refusal(int status) {
  if (status == 431) shared_.metrics.request_refused(RequestRefusal::header_too_large);
  if (status == 413) shared_.metrics.request_refused(RequestRefusal::body_too_large);
  if (status == 408) shared_.metrics.request_refused(RequestRefusal::body_timeout);
}

void Request::take_request_id(const RequestHead* req) {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, as the numbers need
  // to be distinct and order no other memory.
  request_number_ = shared_.requests.fetch_add(1, std::memory_order_relaxed) + 1;
  proxy_request_id_.clear();
  // Taken from trusted proxies alone; otherwise a client could choose the id its request is logged
  // under.
  if (req && !shared_.options.trusted_proxies.empty() &&
      shared_.options.trusted_proxies.contains(addresses_.remote_addr)) {
    if (auto id = forwarded_request_id(first_field(*req, "X-Request-ID"), first_field(*req, "traceparent"))) {
      proxy_request_id_.assign(*id);
    }
  }
  own_fields_.clear();
  // The number and proxy id are set before this return because the access log uses them whether or
  // not the id is echoed.
  if (!shared_.options.echo_request_id) return;
  own_fields_.append("X-Request-ID: ");
  if (proxy_request_id_.empty()) {
    append_own_request_id(own_fields_, shared_.log.request_prefix(), request_number_);
  } else {
    own_fields_.append(proxy_request_id_);
  }
  own_fields_.append("\r\n");
}

void Request::log_request() {
  const auto duration = Clock::now() - request_start_;
  // Metrics are counted even when the access log is off.
  shared_.metrics.request_done(method_, writer_.status(), duration);
  if (!shared_.log.enabled()) return;
  AccessEntry e = access_entry(addresses_.remote_addr, request_time_, {method_, target_, protocol_}, writer_);
  e.duration = duration;
  if (origin_.client) e.forwarded_for = *origin_.client;
  e.user = authenticated_user();
  if (!method_.empty()) {
    // Only a request that was read has fields to show.
    const RequestHead& req = parser_->head();
    e.soap_action = first_field(req, "SOAPAction");
    e.user_agent = first_field(req, "User-Agent");
    e.referer = first_field(req, "Referer");
  }
  e.request_number = request_number_;
  e.request_id = proxy_request_id_;
  shared_.log.write(e);
}

bool Request::read_client(void* buffer, uint32_t& size) {
  if (body_.read(buffer, size)) return true;
  // After a failed read the rest of the body may still be on the way, so the connection cannot
  // carry another request.
  writer_.close_after();
  return false;
}

bool Request::write_client(const void* data, uint32_t& size) { return writer_.write(data, size); }

bool Request::send_response_header(std::string_view status_text, std::string_view block) {
  // The head names the connection's fate, so a shutdown or a failed body read has to be known now;
  // finish can still close, but no longer announce it.
  return writer_.send_header(status_text, block, static_cast<int>(cb_.block().dwHttpStatusCode),
                             shared_.closing() || body_.read_failed());
}

}  // namespace hosts::embedded
