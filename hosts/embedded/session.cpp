#include "hosts/embedded/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <cerrno>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>

#include "hosts/embedded/call_gate.h"
#include "hosts/embedded/io_loops.h"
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

// What a connection reads at once of a next request.
constexpr std::size_t kRequestRead = 8192;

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
      io_(*stream_, shared.abort_io),
      pace_(shared.options.send_timeout, shared.options.min_send_rate),
      request_(shared, addresses_, buffer_, *this) {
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
  count_sending(false);
  shared_.idle.remove(*this);
  shared_.metrics.connection_closed();
  std::scoped_lock lock(shared_.mutex);
  shared_.sessions.erase(this);
  --shared_.connections;
  shared_.idle_cv.notify_all();
}

void Session::start() {
  request_began_ = accepted_at_;
  {
    std::scoped_lock lock(shared_.mutex);
    shared_.sessions.emplace(this, weak_from_this());
  }
  if (stream_->secure()) return handshake();
  wait_for_request();
}

void Session::close_if_idle(bool waiting_bodies) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), waiting_bodies] {
    const bool fresh = self->newly_accepted();
    const bool owed = self->wait_ == Wait::body || self->wait_ == Wait::output;
    if (!self->in_worker_ && (!owed || waiting_bodies) && (!fresh || waiting_bodies)) {
      self->close_now();
    }
  });
}

bool Session::newly_accepted() const {
  return !served_any_ && Clock::now() - accepted_at_ < kNewcomerTime;
}

void Session::evict() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    const Wait w = self->wait_;
    if (w == Wait::handshake || w == Wait::request || w == Wait::head) self->close_now();
  });
}

// ---- on the connection's strand ----

void Session::arm_timer(std::chrono::milliseconds after) {
  timer_deadline_ = Clock::now() + after;
  timer_on_ = true;
  // A queued wait that ends sooner goes on to the new deadline when it
  // ends: moving it would cost a cancelled wait and a wake-up per request.
  if (timer_pending_ && timer_.expiry() <= timer_deadline_) return;
  start_timer();
}

void Session::start_timer() {
  const unsigned gen = ++timer_gen_;
  timer_pending_ = true;
  timer_.expires_at(timer_deadline_);
  timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (gen != self->timer_gen_) return;  // replaced by a later wait
    self->timer_pending_ = false;
    if (ec || !self->timer_on_) return;
    if (Clock::now() < self->timer_deadline_) return self->start_timer();
    beast::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Session::disarm_timer() { timer_on_ = false; }

// The handshake must be done within the header timeout, and holds no worker:
// a client that stalls in it, or speaks plain HTTP to the port, is closed
// here. Until its first request the connection counts as idle at the
// connection limit, as a plain one does.
void Session::handshake() {
  arm_timer(shared_.options.header_timeout);
  wait_ = Wait::handshake;
  shared_.idle.add(*this);
  stream_->async_handshake([self = shared_from_this()](beast::error_code ec) {
    self->wait_ = Wait::none;
    self->shared_.idle.remove(*self);
    self->disarm_timer();
    // The timer cancels the handshake and leaves the socket open; an
    // eviction closes it.
    if (ec == asio::error::operation_aborted && self->socket_.is_open() && !self->shared_.stopping) {
      self->shared_.metrics.connection_refused(ConnectionRefusal::handshake_timeout);
    }
    if (ec && self->stream_->certificate_refused()) {
      self->shared_.metrics.connection_refused(ConnectionRefusal::client_certificate);
    }
    if (ec) return self->close_now();
    // What the extension is told of the TLS side, once for the connection.
    self->addresses_.tls = describe_tls(self->stream_->tls_session(), self->shared_.options.tls_user_attribute);
    self->wait_for_request();
  });
}

void Session::wait_for_request() {
  // A connection that has not had its first request yet is waited for: it
  // was accepted before the listeners closed.
  if (shared_.stopping && served_any_) return close_now();
  if (buffer_.size() > 0) {
    if (served_any_) request_began_ = Clock::now();
    return to_worker(Step::read_header);
  }
  arm_timer(shared_.options.idle_timeout);
  wait_ = Wait::request;
  shared_.idle.add(*this);
  // Between requests a connection holds no buffer: it waits for the socket
  // to be readable and takes one then. The wait costs the system call that
  // a read finding nothing would.
  if (served_any_) buffer_.shrink_to_fit();
  if (stream_->secure()) return wait_for_tls_bytes();
  if (served_any_) return await_readable();
  stream_->async_read_some(buffer_.prepare(kRequestRead), [self = shared_from_this()](beast::error_code ec,
                                                                                     std::size_t n) {
    if (!ec) self->buffer_.commit(n);
    self->request_bytes_came(ec);
  });
}

void Session::await_readable() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (!ec) {
      const std::size_t n = self->stream_->read_some(self->buffer_.prepare(kRequestRead), ec);
      if (ec == asio::error::would_block) return self->await_readable();
      if (!ec) self->buffer_.commit(n);
    }
    self->request_bytes_came(ec);
  });
}

void Session::request_bytes_came(beast::error_code ec) {
  wait_ = Wait::none;
  shared_.idle.remove(*this);
  disarm_timer();
  if (ec) return close_now();
  if (served_any_) request_began_ = Clock::now();
  to_worker(Step::read_header);
}

// A TLS connection between requests waits for the socket itself: bytes that
// begin a record begin a request, whose head has the header timeout from
// then on, though no byte of it can be read before the record is whole.
void Session::wait_for_tls_bytes() {
  auto ready = [self = shared_from_this()](beast::error_code ec) { self->tls_bytes_ready(ec); };
  // Bytes the TLS session holds already show on no socket.
  if (stream_->has_buffered()) return asio::post(socket_.get_executor(), [ready] { ready({}); });
  socket_.async_wait(stream_->wants() == POLLOUT ? tcp::socket::wait_write : tcp::socket::wait_read, ready);
}

void Session::tls_bytes_ready(beast::error_code ec) {
  if (!ec) {
    const std::size_t n = stream_->read_some(buffer_.prepare(kRequestRead), ec);
    if (!ec) {
      wait_ = Wait::none;
      shared_.idle.remove(*this);
      disarm_timer();
      if (served_any_) request_began_ = Clock::now();
      buffer_.commit(n);
      return to_worker(Step::read_header);
    }
    if (ec == asio::error::would_block) {
      if (wait_ == Wait::request && stream_->partial_record()) {
        shared_.idle.remove(*this);
        wait_ = Wait::head;
        shared_.idle.add(*this, Waiting::rest_of_head);
        if (served_any_) request_began_ = Clock::now();
        arm_timer(shared_.options.header_timeout);
      }
      return wait_for_tls_bytes();
    }
  }
  // The timer (idle or header timeout) cancelled the wait, an eviction
  // closed the socket, or the client went away.
  if (ec == asio::error::operation_aborted && wait_ == Wait::head && socket_.is_open() && !shared_.stopping) {
    shared_.metrics.request_refused(RequestRefusal::header_timeout);
  }
  wait_ = Wait::none;
  shared_.idle.remove(*this);
  disarm_timer();
  close_now();
}

// A request whose headers did not come at once: the rest is awaited here,
// within the header timeout, with the parser as the worker left it. No
// request is served yet: at the connection limit, when no connection is
// idle, the one whose headers have been arriving longest makes room.
void Session::read_header_async() {
  arm_timer(shared_.options.header_timeout);
  wait_ = Wait::head;
  shared_.idle.add(*this, Waiting::rest_of_head);
  http::async_read_header(*stream_, buffer_, request_.parser(), [self = shared_from_this()](beast::error_code ec,
                                                                                           std::size_t) {
    self->wait_ = Wait::none;
    self->shared_.idle.remove(*self);
    self->disarm_timer();
    if (!ec) return self->to_worker(Step::header_ready);
    // The timer cancels the read and leaves the socket open: the headers
    // took too long. An eviction closes it.
    if (ec == asio::error::operation_aborted && self->socket_.is_open() && !self->shared_.stopping) {
      self->shared_.metrics.request_refused(RequestRefusal::header_timeout);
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

// Reads until the whole body is there, within the read timeout for each
// read and the body's own time, holding no worker and no call of the
// extension: a client that sends slowly keeps no thread and no module set
// from the others, and costs its request's bounded memory.
void Session::read_body_async() {
  // A 100 Continue the socket did not take goes first.
  if (pending_output() > 0) return send_output(&Session::read_body_async);
  wait_ = Wait::body;
  RequestBody& body = request_.body();
  const auto now = Clock::now();
  const auto deadline = body.deadline();
  if (now >= deadline) return body_time_up();
  arm_timer(std::min(shared_.options.read_timeout, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  stream_->async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec,
                                                                                   std::size_t n) {
    self->disarm_timer();
    if (self->shared_.abort_io) return self->end_body_wait(0);
    if (!ec) {
      self->buffer_.commit(n);
      RequestBody& body = self->request_.body();
      body.received(n);
      switch (body.take_buffered()) {
        case RequestBody::Delivery::ready:
          self->wait_ = Wait::none;
          return self->to_worker(Step::body_ready);
        case RequestBody::Delivery::more:
          return self->read_body_async();
        case RequestBody::Delivery::refused:
          return self->end_body_wait(body.refusal_status());
        case RequestBody::Delivery::client_gone:
          return self->end_body_wait(0);
      }
    }
    if (ec == asio::error::operation_aborted && Clock::now() >= self->request_.body().deadline()) {
      return self->body_time_up();
    }
    // The client went away, or a read timed out: as when ReadClient fails,
    // the extension gets what came (a chunked body has nothing to give).
    if (self->request_.body().chunked()) return self->end_body_wait(0);
    self->wait_ = Wait::none;
    self->to_worker(Step::body_failed);
  });
}

// Before the part of the body delivered with the call has come: 408. After
// it, the extension is called with what came and its ReadClient fails, as
// when it waited for the rest itself.
void Session::body_time_up() {
  const RequestBody& body = request_.body();
  if (body.chunked() || !body.part_complete()) return end_body_wait(408);
  wait_ = Wait::none;
  to_worker(Step::body_failed);
}

// The request ends before the extension is called: with a reply of the
// host's own (written by a worker, whose writes may wait), or, for status 0,
// without one.
void Session::end_body_wait(int status) {
  wait_ = Wait::none;
  if (status == 0) {
    request_.finish();
    return close_now();
  }
  in_worker_ = true;
  shared_.workers.submit([self = shared_from_this(), status] {
    self->request_.host_reply(status, true);
    self->request_.finish();
    self->release(&Session::close_lingering);
  });
}

void Session::close_now() {
  // The queued wait holds the connection: it goes now.
  timer_on_ = false;
  timer_pending_ = false;
  ++timer_gen_;
  timer_.cancel();
  stream_->end_session();
  beast::error_code ec;
  // A lingering connection has sent its FIN already; the close ends the rest.
  if (linger_until_ == Clock::time_point{}) socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// Half-closes, then reads and drops what the client still sends for a
// moment, so the reply just written reaches it before the socket goes; a
// reply still in the output goes first.
void Session::close_lingering() {
  if (pending_output() > 0) return send_output(&Session::close_lingering);
  stream_->end_session();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close_now();
  linger_until_ = Clock::now() + kLingerTime;
  // The rest of any body the host would have taken whole is read; a client
  // that sends more than that is no longer owed the wait.
  linger_left_ = std::max<std::size_t>(kLingerMinBytes, shared_.options.max_body_bytes + 64 * 1024);
  arm_timer(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  linger_read();
}

void Session::linger_read() {
  if (!linger_sink_) linger_sink_ = std::make_unique<std::array<char, 2048>>();
  socket_.async_read_some(asio::buffer(*linger_sink_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec || Clock::now() >= self->linger_until_ || n >= self->linger_left_) return self->close_now();
    self->linger_left_ -= n;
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
  request_.use_delivery_buffer(worker_buffer.get());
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
    if (step == Step::body_ready && on_io_thread_ && !request_.body().whole_in_part()) {
      // A longer body, which ReadClient reads from the spool: a worker serves it.
      return submit(Step::body_ready);
    }
    if (step == Step::body_ready || step == Step::body_failed) {
      // Queued, the connection is the gate's until a slot or the timeout
      // hands it to a worker again: nothing of it may be touched here.
      if (!run_extension(step == Step::body_failed)) return;
    } else if (step == Step::call_granted) {
      request_.call(client_failed_);
    } else if (step == Step::call_refused) {
      request_.refuse_call(RequestRefusal::queue_timeout);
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
        case Next::start_on_worker:
          return submit(Step::header_ready);
      }
    }
    step = Step::read_header;
    request_.finish();
    const ReplyWriter& reply = request_.reply();
    if (reply.closes() || reply.write_failed() || shared_.stopping) return release(&Session::close_lingering);
    // A reply the client has not taken yet goes out from the I/O threads:
    // no worker waits for it, and no further request is read until it is
    // out. With no byte of a next request at hand, the connection goes back
    // to the I/O threads to wait for one; a pipelined one is parsed here.
    if (pending_output() > 0) return release(&Session::send_output_then_wait);
    if (buffer_.size() == 0) {
      return release(&Session::wait_for_request);
    }
    request_began_ = Clock::now();
  }
}

// Parses a request's headers from the bytes at hand and what follows at once.
Session::HeaderResult Session::read_header_sync() {
  RequestParser& parser = request_.begin_head();
  for (;;) {
    if (!skip_empty_lines()) return {HeaderState::later};
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const std::size_t n = parser.parse(buffer_.data(), nullptr, 0, ec).consumed;
      buffer_.consume(n);
      if (!ec && parser.is_header_done()) return {HeaderState::ready};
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

Session::Next Session::handle_request() {
  served_any_ = true;
  empty_lines_ = 0;
  renew_pace();
  // A password is hashed on a worker: the loop's other connections would
  // wait for it here.
  if (on_io_thread_ && request_.may_hash()) return Next::start_on_worker;
  switch (request_.start()) {
    case Request::Start::done:
      return Next::done;
    case Request::Start::await_body:
      return Next::await_body;
    case Request::Start::body_ready:
      break;
  }
  if (on_io_thread_ && !request_.body().whole_in_part()) return Next::to_worker;
  return run_extension(false) ? Next::done : Next::queued;
}

bool Session::run_extension(bool client_failed) {
  CallGate* gate = shared_.gate;
  if (!gate) {
    request_.call(client_failed);
    return true;
  }
  // Set before the request is queued: from then on another worker may have it.
  client_failed_ = client_failed;
  const bool here = std::exchange(on_io_thread_, false);
  // Its time counts from its first byte: one that spent it before the
  // queue (read slowly while the I/O threads were short of CPU) is answered
  // 503 rather than served late.
  resumed_ = false;
  queued_at_ = Clock::now();
  const CallGate::Turn turn = gate->enter(
      [self = shared_from_this()](bool granted, CallGate::Clock::duration waited) {
        self->shared_.metrics.queue_waited(waited);
        self->request_.hold_call(granted);
        self->resumed_ = true;
        // Through the strand, where the watch of the socket ends first.
        asio::post(self->socket_.get_executor(), [self, granted] {
          self->stop_queue_watch();
          self->shared_.workers.submit([self, granted] { self->serve(granted ? Step::call_granted : Step::call_refused); });
        });
      },
      Clock::now(), request_began_, this);
  if (turn == CallGate::Turn::queued) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->watch_while_queued(); });
    return false;
  }
  on_io_thread_ = here;
  shared_.metrics.queue_waited({});
  if (turn == CallGate::Turn::refused) {
    request_.refuse_call(RequestRefusal::queue_full);
  } else if (turn == CallGate::Turn::late) {
    request_.refuse_call(RequestRefusal::queue_timeout);
  } else {
    request_.hold_call(true);
    request_.call(client_failed);
  }
  return true;
}

// On the strand, while the request waits in the call gate's queue: a client
// that closes or resets the connection takes its request out of the queue
// at once, so that no call is spent on it and those behind it move up. One
// that sends more (a pipelined request) is alive: the watch ends.
void Session::watch_while_queued() {
  if (resumed_) return;
  watching_queue_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (!self->watching_queue_) return;  // the wait ended: a worker has the connection
    self->watching_queue_ = false;
    if (ec) return;
    char c;
    const ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_while_queued();
    if (!self->shared_.gate->withdraw(self.get())) return;  // its turn came meanwhile
    self->shared_.metrics.queue_waited(Clock::now() - self->queued_at_);
    self->in_worker_ = false;
    self->request_.finish();
    self->close_now();
  });
}

void Session::stop_queue_watch() {
  if (!watching_queue_) return;
  watching_queue_ = false;
  beast::error_code ignored;
  socket_.cancel(ignored);
}

void Session::refuse(int status) {
  renew_pace();
  request_.refuse(status);
}

bool Session::write_all(const char* data, std::size_t size) {
  // What the socket takes at once goes now; the rest waits in the output.
  if (pending_output() == 0) {
    while (size > 0) {
      beast::error_code ec;
      const std::size_t n = stream_->write_some(asio::buffer(data, size), ec);
      if (ec == asio::error::would_block) break;
      if (ec) return false;
      pace_.sent(n);
      data += n;
      size -= n;
    }
    if (size == 0) return true;
  }
  if (pending_output() + size <= kOutputBytes) {
    output_.append(data, size);
    return true;
  }
  // A reply larger than the output: this thread waits for the client, within
  // the send time, for what does not fit.
  if (!write_blocking(output_.data() + output_sent_, pending_output())) return false;
  release_output();
  return write_blocking(data, size);
}

bool Session::write_blocking(const char* data, std::size_t size) {
  const BlockingIo::Sent sent = io_.write_all(data, size, shared_.options.read_timeout, pace_);
  if (sent == BlockingIo::Sent::too_slow) shared_.metrics.request_refused(RequestRefusal::send_timeout);
  return sent == BlockingIo::Sent::all;
}

void Session::release_output() {
  // An idle connection keeps no output memory.
  std::string().swap(output_);
  output_sent_ = 0;
}

void Session::send_output_then_wait() { send_output(&Session::wait_for_request); }

// On the strand: writes what the output holds as the client takes it,
// within the send time, then goes on with `next`; a client that falls
// behind is closed.
void Session::send_output(void (Session::*next)()) {
  while (pending_output() > 0) {
    beast::error_code ec;
    const std::size_t n = stream_->write_some(asio::buffer(output_.data() + output_sent_, pending_output()), ec);
    if (ec == asio::error::would_block) break;
    if (ec) return output_failed();
    output_sent_ += n;
    pace_.sent(n);
  }
  if (pending_output() == 0) {
    release_output();
    count_sending(false);
    return ((*this).*next)();
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(pace_.left());
  if (left.count() <= 0) {
    shared_.metrics.request_refused(RequestRefusal::send_timeout);
    return output_failed();
  }
  // Counts as busy, so that a shutdown lets the reply go out.
  count_sending(true);
  wait_ = Wait::output;
  arm_timer(std::min(shared_.options.read_timeout, left));
  const auto wait = stream_->wants() == POLLOUT ? tcp::socket::wait_write : tcp::socket::wait_read;
  socket_.async_wait(wait, [self = shared_from_this(), next, started = Clock::now()](beast::error_code ec) {
    self->wait_ = Wait::none;
    self->disarm_timer();
    self->pace_.waited(Clock::now() - started);
    if (!self->socket_.is_open()) return self->output_failed();
    if (ec == asio::error::operation_aborted) {
      // The wait took the read timeout: the client has stopped reading.
      self->shared_.metrics.request_refused(RequestRefusal::send_timeout);
      return self->output_failed();
    }
    if (ec) return self->output_failed();
    self->send_output(next);
  });
}

void Session::output_failed() {
  release_output();
  count_sending(false);
  close_now();
}

void Session::count_sending(bool sending) {
  if (sending == sending_) return;
  sending_ = sending;
  std::scoped_lock lock(shared_.mutex);
  if (sending) {
    ++shared_.busy;
  } else {
    --shared_.busy;
    shared_.idle_cv.notify_all();
  }
}

void Session::renew_pace() {
  // Replies still waiting for the client keep their account.
  if (pending_output() > 0) return;
  // Nothing to renew while no reply has waited: no system call per request.
  if (pace_.fresh()) return;
  int unacknowledged = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) pace_.reset();
}

}  // namespace hosts::embedded
