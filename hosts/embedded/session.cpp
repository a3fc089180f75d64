#include "hosts/embedded/session.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "hosts/embedded/access_entry.h"
#include "hosts/embedded/access_log.h"
#include "hosts/embedded/call_gate.h"
#include "hosts/embedded/io_loops.h"
#include "hosts/ecb/extension_library.h"
#include "hosts/embedded/metrics.h"

namespace hosts::embedded {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// After a reply, how long a worker waits for the next request on the same
// connection before handing it back to the I/O threads (only while no other
// request waits for a worker). Clients that send request after request are
// then served by one thread without any hand-over.
constexpr auto kHotWait = std::chrono::milliseconds(10);

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return addr.is_v6() && addr.to_v6().is_v4_mapped()
             ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
             : addr.to_string();
}

}  // namespace

Session::Session(std::unique_ptr<ByteStream> stream, ServerState& shared)
    : stream_(std::move(stream)),
      socket_(stream_->socket()),
      timer_(socket_.get_executor()),
      shared_(shared),
      cb_(*this),
      limits_{shared.options.max_header_bytes, shared.options.max_body_bytes},
      io_(*stream_, shared.abort_io),
      body_(buffer_, io_, shared.options),
      writer_(*this),
      pace_(shared.options.send_timeout, shared.options.min_send_rate) {
  beast::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // Sync reads and writes from the worker wait with poll() and a timeout of
  // their own; the socket itself never blocks.
  socket_.non_blocking(true, ec);
  auto remote = socket_.remote_endpoint(ec);
  addresses_.remote_addr = ec ? std::string{} : endpoint_text(remote);
  addresses_.remote_port = ec ? std::string{} : std::to_string(remote.port());
  auto local = socket_.local_endpoint(ec);
  addresses_.local_addr = ec ? std::string{} : endpoint_text(local);
  // A TLS listener always reports its own port: --server-port stands for
  // the public port of a proxy in front of the plain listeners.
  addresses_.secure = stream_->secure();
  const bool own_port = !shared_.options.server_port || addresses_.secure;
  addresses_.local_port = std::to_string(own_port ? (ec ? 0 : local.port()) : *shared_.options.server_port);
  shared_.metrics.connection_opened();
}

Session::~Session() {
  shared_.idle.remove(*this);
  shared_.metrics.connection_closed();
  std::scoped_lock lock(shared_.mutex);
  shared_.sessions.erase(this);
  --shared_.connections;
  shared_.idle_cv.notify_all();
}

void Session::start() {
  {
    std::scoped_lock lock(shared_.mutex);
    shared_.sessions.emplace(this, weak_from_this());
  }
  if (stream_->secure()) return handshake();
  wait_for_request();
}

void Session::close_if_idle(bool waiting_bodies) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), waiting_bodies] {
    const bool fresh = !self->served_any_ && Clock::now() - self->accepted_at_ < std::chrono::seconds(1);
    if (!self->in_worker_ && (!self->body_wait_ || waiting_bodies) && (!fresh || waiting_bodies)) {
      self->close_now();
    }
  });
}

void Session::evict() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->idle_wait_ || self->header_wait_) self->close_now();
  });
}

// ---- on the connection's strand ----

void Session::arm_timer(std::chrono::milliseconds after) {
  const unsigned gen = ++timer_gen_;
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    beast::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Session::disarm_timer() {
  ++timer_gen_;
  timer_.cancel();
}

// The handshake must be done within the header timeout, and holds no worker:
// a client that stalls in it, or speaks plain HTTP to the port, is closed
// here. Until its first request the connection counts as idle at the
// connection limit, as a plain one does.
void Session::handshake() {
  arm_timer(shared_.options.header_timeout);
  idle_wait_ = true;
  shared_.idle.add(*this);
  stream_->async_handshake([self = shared_from_this()](beast::error_code ec) {
    self->idle_wait_ = false;
    self->shared_.idle.remove(*self);
    self->disarm_timer();
    // The timer cancels the handshake and leaves the socket open; an
    // eviction closes it.
    if (ec == asio::error::operation_aborted && self->socket_.is_open() && !self->shared_.stopping) {
      self->shared_.metrics.connection_refused(Refusal::header_timeout);
    }
    if (ec) return self->close_now();
    self->wait_for_request();
  });
}

void Session::wait_for_request() {
  // A connection that has not had its first request yet is waited for: it
  // was accepted before the listeners closed.
  if (shared_.stopping && served_any_) return close_now();
  if (buffer_.size() > 0) return to_worker(Step::read_header);
  arm_timer(shared_.options.idle_timeout);
  idle_wait_ = true;
  shared_.idle.add(*this);
  stream_->async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->idle_wait_ = false;
    self->shared_.idle.remove(*self);
    self->disarm_timer();
    if (ec) return self->close_now();
    self->buffer_.commit(n);
    self->to_worker(Step::read_header);
  });
}

// A request whose headers did not come at once: the rest is awaited here,
// within the header timeout, with the parser as the worker left it. No
// request is served yet: at the connection limit, when no connection is
// idle, the one whose headers have been arriving longest makes room.
void Session::read_header_async() {
  arm_timer(shared_.options.header_timeout);
  header_wait_ = true;
  shared_.idle.add(*this, Waiting::rest_of_head);
  http::async_read_header(*stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->header_wait_ = false;
    self->shared_.idle.remove(*self);
    self->disarm_timer();
    if (!ec) return self->to_worker(Step::header_ready);
    // The timer cancels the read and leaves the socket open: the headers
    // took too long. An eviction closes it.
    if (ec == asio::error::operation_aborted && self->socket_.is_open() && !self->shared_.stopping) {
      self->shared_.metrics.connection_refused(Refusal::header_timeout);
    }
    const std::optional<int> status = header_error_status(ec);
    if (!status) return self->close_now();
    self->to_worker_for_error(*status);
  });
}

void Session::to_worker(Step step) {
  // A body the client failed to send in full goes to a worker: its
  // ReadClient must fail there, as it would after waiting.
  if (step != Step::body_failed && IoLoops::begin_serving()) {
    in_worker_ = true;
    on_io_thread_ = true;
    // Ends in release() or submit(), which clear on_io_thread_, or with the
    // request queued for a call, which cleared it first.
    serve(step);
    IoLoops::end_serving();
    return;
  }
  submit(step);
}

void Session::submit(Step step) {
  on_io_thread_ = false;
  in_worker_ = true;
  shared_.workers.submit([self = shared_from_this(), step] { self->serve(step); });
}

void Session::to_worker_for_error(int status) {
  in_worker_ = true;
  shared_.workers.submit([self = shared_from_this(), status] {
    self->refuse(status);
    self->release(&Session::close_lingering);
  });
}

// Reads until the delivered part of the body is there, within the read
// timeout for each read and the body's own time, holding no worker: a client
// that sends slowly keeps no thread and no module set from the others.
void Session::read_body_async() {
  body_wait_ = true;
  const auto now = Clock::now();
  const auto deadline = body_.deadline();
  if (now >= deadline) return end_body_wait(408);
  arm_timer(std::min(shared_.options.read_timeout, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  stream_->async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec,
                                                                                   std::size_t n) {
    self->disarm_timer();
    if (self->shared_.abort_io) return self->end_body_wait(0);
    if (!ec) {
      self->buffer_.commit(n);
      self->body_.received(n);
      switch (self->body_.take_buffered()) {
        case RequestBody::Delivery::ready:
          self->body_wait_ = false;
          return self->to_worker(Step::body_ready);
        case RequestBody::Delivery::more:
          return self->read_body_async();
        case RequestBody::Delivery::refused:
          return self->end_body_wait(self->body_.refusal_status());
        case RequestBody::Delivery::client_gone:
          return self->end_body_wait(0);
      }
    }
    if (ec == asio::error::operation_aborted && Clock::now() >= self->body_.deadline()) {
      return self->end_body_wait(408);
    }
    // The client went away, or a read timed out: as when ReadClient fails,
    // the extension gets what came (a chunked body has nothing to give).
    if (self->body_.chunked()) return self->end_body_wait(0);
    self->body_wait_ = false;
    self->to_worker(Step::body_failed);
  });
}

// The request ends before the extension is called: with a reply of the
// host's own (written by a worker, whose writes may wait), or, for status 0,
// without one.
void Session::end_body_wait(int status) {
  body_wait_ = false;
  if (status == 0) {
    finish_busy();
    return close_now();
  }
  in_worker_ = true;
  shared_.workers.submit([self = shared_from_this(), status] {
    self->host_reply(status, true);
    self->finish_busy();
    self->release(&Session::close_lingering);
  });
}

void Session::close_now() {
  disarm_timer();
  stream_->end_session();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// Half-closes, then reads and drops what the client still sends for a
// moment, so the reply just written reaches it before the socket goes.
void Session::close_lingering() {
  stream_->end_session();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close_now();
  linger_until_ = Clock::now() + kLingerTime;
  arm_timer(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  linger_read();
}

void Session::linger_read() {
  socket_.async_read_some(asio::buffer(linger_sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec || Clock::now() >= self->linger_until_) return self->close_now();
    self->linger_read();
  });
}

std::optional<int> Session::header_error_status(beast::error_code ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
    return std::nullopt;
  }
  return RequestParser::status_for(ec);
}

// ---- on a worker ----

// Hands the connection back to its strand, to go on with `next`.
void Session::release(void (Session::*next)()) {
  in_worker_ = false;
  if (on_io_thread_) {
    // Already on the strand: no hand-over, which would wake another thread.
    // Every next step waits asynchronously, so this does not recurse.
    on_io_thread_ = false;
    return ((*this).*next)();
  }
  asio::post(socket_.get_executor(), [self = shared_from_this(), next] { ((*self).*next)(); });
}

void Session::serve(Step step) {
  // Allocated once per worker, untouched until a body arrives.
  thread_local std::unique_ptr<uint8_t[]> worker_buffer(new uint8_t[ecb::kDeliveredBytes]);
  preload_ = worker_buffer.get();
  for (;;) {
    if (step == Step::read_header) {
      const HeaderResult got = read_header_sync();
      switch (got.state) {
        case HeaderState::ready:
          break;
        case HeaderState::later:
          return release(&Session::read_header_async);
        case HeaderState::idle:
          return release(&Session::wait_for_request);
        case HeaderState::gone:
          return release(&Session::close_now);
        case HeaderState::refused:
          refuse(got.status);
          return release(&Session::close_lingering);
      }
    }
    if (step == Step::body_ready && on_io_thread_ && !body_.whole_in_part()) {
      // ReadClient will wait for the rest of this body: not here.
      return submit(Step::body_ready);
    }
    if (step == Step::body_ready || step == Step::body_failed) {
      // Queued, the connection is the gate's until a slot or the timeout
      // hands it to a worker again: nothing of it may be touched here.
      if (!run_extension(step == Step::body_failed)) return;
    } else if (step == Step::call_granted) {
      call_extension(client_failed_);
    } else if (step == Step::call_refused) {
      refuse_call(Refusal::queue_timeout);
    } else {
      switch (handle_request()) {
        case Next::done:
          break;
        case Next::await_body:
          return release(&Session::read_body_async);
        case Next::queued:
          return;  // as above
        case Next::to_worker:
          return submit(Step::body_ready);
      }
    }
    step = Step::read_header;
    finish_busy();
    if (writer_.closes() || writer_.write_failed() || shared_.stopping) return release(&Session::close_lingering);
    // With no byte of a next request at hand, the connection goes back to
    // the I/O threads to wait for one; a pipelined one is parsed here.
    if (buffer_.size() == 0) {
      return release(&Session::wait_for_request);
    }
  }
}

// Parses a request's headers from the bytes at hand and what follows at once.
Session::HeaderResult Session::read_header_sync() {
  // Nothing of the last request may show in a refusal of this one.
  method_.clear();
  target_.clear();
  protocol_.clear();
  head_only_ = false;
  keep_alive_request_ = false;
  parser_.emplace(head_, limits_);
  for (;;) {
    if (!skip_empty_lines()) return {HeaderState::later};
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const std::size_t n = parser_->parse(buffer_.data(), nullptr, 0, ec).consumed;
      buffer_.consume(n);
      if (!ec && parser_->is_header_done()) return {HeaderState::ready};
      if (ec && ec != http::error::need_more) {
        const std::optional<int> status = header_error_status(ec);
        if (!status) return {HeaderState::gone};
        return {HeaderState::refused, *status};
      }
    }
    if (shared_.stopping && buffer_.size() == 0) return {HeaderState::gone};
    // On an I/O thread nothing is waited for: the loop awaits the rest.
    if (on_io_thread_ || !io_.wait_for(POLLIN, kHotWait)) {
      return {buffer_.size() == 0 ? HeaderState::idle : HeaderState::later};
    }
    if (io_.read_now(buffer_) == BlockingIo::Read::ended) return {HeaderState::gone};
  }
}

// RFC 9112 2.2: an empty line or two before a request line are ignored
// (some clients end a POST body with an extra CR LF). More than that is
// left to the parser, which refuses it. False while a lone CR at the end of
// the bytes at hand may still start an empty line.
bool Session::skip_empty_lines() {
  constexpr unsigned kMostEmptyLines = 2;
  while (buffer_.size() > 0 && empty_lines_ < kMostEmptyLines) {
    const auto* p = static_cast<const char*>(buffer_.data().data());
    std::size_t n = 0;
    if (p[0] == '\n') {
      n = 1;
    } else if (p[0] == '\r') {
      if (buffer_.size() < 2) return false;
      if (p[1] == '\n') n = 2;
    }
    if (n == 0) break;
    buffer_.consume(n);
    ++empty_lines_;
  }
  return true;
}

bool Session::has_body() const { return parser_->chunked() || parser_->content_length().value_or(0) > 0; }

Session::Next Session::handle_request() {
  served_any_ = true;
  empty_lines_ = 0;
  request_time_ = std::chrono::system_clock::now();
  request_start_ = Clock::now();
  const RequestHead& req = parser_->head();
  origin_ = shared_.options.trusted_proxies.empty()
                ? ForwardedOrigin{}
                : resolve_forwarded(addresses_.remote_addr, forwarding_fields(req, forwarding_storage_),
                                    shared_.options.trusted_proxies);
  method_.assign(req.method());
  target_.assign(req.target());
  version_ = req.version();
  protocol_ = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
  keep_alive_request_ = parser_->keeps_connection();
  head_only_ = req.verb() == http::verb::head;
  writer_.reset({version_, keep_alive_request_, head_only_});
  renew_pace();
  busy_ = true;
  {
    std::scoped_lock lock(shared_.mutex);
    ++shared_.busy;
  }
  if (version_ != 10 && version_ != 11) {
    host_reply(505, true);
    return Next::done;
  }
  if (!split_request_target(target_, shared_.options.mount, target_parts_)) {
    host_reply(target_parts_.bad ? 400 : 404, has_body());
    return Next::done;
  }
  if (auto expect = req[http::field::expect]; !expect.empty()) {
    if (!beast::iequals(expect, "100-continue")) {
      host_reply(417, true);
      return Next::done;
    }
    if (version_ == 11 && has_body() && !writer_.send_interim("HTTP/1.1 100 Continue\r\n\r\n")) return Next::done;
  }
  body_.start(*parser_, request_start_);
  switch (body_.take_buffered()) {
    case RequestBody::Delivery::ready:
      if (on_io_thread_ && !body_.whole_in_part()) return Next::to_worker;
      return run_extension(false) ? Next::done : Next::queued;
    case RequestBody::Delivery::more:
      return Next::await_body;
    case RequestBody::Delivery::refused:
      host_reply(body_.refusal_status(), true);
      break;
    case RequestBody::Delivery::client_gone:
      writer_.close_after();  // nothing to answer
      break;
  }
  return Next::done;
}

bool Session::run_extension(bool client_failed) {
  CallGate* gate = shared_.gate;
  if (!gate) {
    call_extension(client_failed);
    return true;
  }
  // Set before the request is queued: from then on another worker may have it.
  client_failed_ = client_failed;
  const bool here = std::exchange(on_io_thread_, false);
  const CallGate::Turn turn = gate->enter([self = shared_from_this()](bool granted, CallGate::Clock::duration waited) {
    self->shared_.metrics.queue_waited(waited);
    self->holds_call_ = granted;
    self->shared_.workers.submit([self, granted] { self->serve(granted ? Step::call_granted : Step::call_refused); });
  });
  if (turn == CallGate::Turn::queued) return false;
  on_io_thread_ = here;
  shared_.metrics.queue_waited({});
  if (turn == CallGate::Turn::refused) {
    refuse_call(Refusal::queue_full);
  } else {
    holds_call_ = true;
    call_extension(client_failed);
  }
  return true;
}

void Session::refuse_call(Refusal reason) {
  shared_.metrics.connection_refused(reason);
  // What the body has left is unread: the connection ends with the reply.
  host_reply(503, true, "Retry-After: 1\r\n");
}

void Session::call_extension(bool client_failed) {
  // The slot is given back as soon as HttpExtensionProc returns, before the
  // reply's last bytes go out.
  auto leave_gate = [this] {
    if (!holds_call_) return;
    holds_call_ = false;
    shared_.gate->leave();
  };
  if (body_.deliver(preload_, ecb::kDeliveredBytes, client_failed) == RequestBody::Delivery::refused) {
    leave_gate();
    return host_reply(body_.refusal_status(), true);
  }
  content_type_.assign(head_[http::field::content_type]);
  path_translated_ = shared_.document_root;
  path_translated_.append(target_parts_.path_info);
  fill_server_variables(cb_.variables(), head_,
                        {protocol_, method_, target_parts_, path_translated_, content_type_, body_.total_bytes(),
                         addresses_});
  if (origin_.any()) apply_forwarded_origin(cb_.variables(), origin_);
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
  const uint32_t rc = shared_.extension.http_extension_proc(ecb);
  shared_.metrics.extension_left();
  leave_gate();
  writer_.finish(rc == HSE_STATUS_SUCCESS || rc == HSE_STATUS_SUCCESS_AND_KEEP_CONN,
                 shared_.closing() || body_.read_failed());
  log_request();
  // What the extension left unread is dropped, so the next request on this
  // connection starts where it should.
  if (!writer_.closes() && !writer_.write_failed() && !body_.drain()) writer_.close_after();
}

void Session::finish_busy() {
  if (!busy_) return;
  busy_ = false;
  std::scoped_lock lock(shared_.mutex);
  --shared_.busy;
  shared_.idle_cv.notify_all();
}

void Session::refuse(int status) {
  request_time_ = std::chrono::system_clock::now();
  request_start_ = Clock::now();
  origin_ = {};
  writer_.reset({version_, keep_alive_request_, head_only_});
  renew_pace();
  host_reply(status, true);
}

void Session::host_reply(int status, bool close, std::string_view fields) {
  writer_.host_reply(status, close || shared_.closing(), fields);
  count_refusal(status);
  log_request();
}

void Session::count_refusal(int status) {
  if (status == 431) shared_.metrics.connection_refused(Refusal::header_too_large);
  if (status == 413) shared_.metrics.connection_refused(Refusal::body_too_large);
  if (status == 408) shared_.metrics.connection_refused(Refusal::body_timeout);
}

void Session::log_request() {
  const auto duration = Clock::now() - request_start_;
  shared_.metrics.request_done(method_, writer_.status(), duration);
  if (!shared_.log.enabled()) return;
  AccessEntry e = access_entry(addresses_.remote_addr, request_time_, {method_, target_, protocol_}, writer_);
  e.duration = duration;
  if (origin_.client) e.forwarded_for = *origin_.client;
  if (!method_.empty()) {
    // Only a request that was read has fields to show.
    const RequestHead& req = parser_->head();
    e.soap_action = first_field(req, "SOAPAction");
    e.user_agent = first_field(req, "User-Agent");
  }
  e.request_number = shared_.requests.fetch_add(1, std::memory_order_relaxed) + 1;
  shared_.log.write(e);
}

bool Session::read_client(void* buffer, uint32_t& size) {
  if (body_.read(buffer, size)) return true;
  writer_.close_after();
  return false;
}

bool Session::write_client(const void* data, uint32_t& size) { return writer_.write(data, size); }

bool Session::send_response_header(std::string_view status_text, std::string_view block) {
  return writer_.send_header(status_text, block, static_cast<int>(cb_.block().dwHttpStatusCode),
                             shared_.closing() || body_.read_failed());
}

bool Session::write_all(const char* data, std::size_t size) {
  const BlockingIo::Sent sent = io_.write_all(data, size, shared_.options.read_timeout, pace_);
  if (sent == BlockingIo::Sent::too_slow) shared_.metrics.connection_refused(Refusal::send_timeout);
  return sent == BlockingIo::Sent::all;
}

void Session::renew_pace() {
  int unacknowledged = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) pace_.reset();
}

}  // namespace hosts::embedded
