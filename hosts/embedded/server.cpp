#include "hosts/embedded/server.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "hosts/embedded/access_log.h"
#include "hosts/embedded/control_block.h"
#include "hosts/embedded/extension_library.h"
#include "hosts/embedded/request_target.h"
#include "hosts/embedded/response_head.h"

namespace hosts::embedded {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes of the body handed to the extension with the call; the rest it reads.
constexpr std::size_t kDeliveredBytes = 48 * 1024;
// Reply bytes collected before they are written while the extension runs.
constexpr std::size_t kFlushBytes = 64 * 1024;
// A body the extension left unread is read and dropped up to this size so the
// connection can be kept; a larger rest closes it.
constexpr uint64_t kDrainBytes = 256 * 1024;
// After a reply, how long a worker waits for the next request on the same
// connection before handing it back to the I/O threads (only while no other
// request waits for a worker). Clients that send request after request are
// then served by one thread without any hand-over.
constexpr auto kHotWait = std::chrono::milliseconds(10);
// How long a closing connection keeps reading what the client still sends,
// so that its reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

class WorkerPool {
 public:
  void start(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  void submit(std::function<void()> task) {
    {
      std::scoped_lock lock(mutex_);
      tasks_.push_back(std::move(task));
      ++waiting_;
    }
    cv_.notify_one();
  }
  // Whether some task waits for a free worker.
  bool has_waiting() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // Joins the workers; with detach_busy, leaves running ones behind instead.
  void stop(bool detach) {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (detach) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        --waiting_;
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> waiting_{0};
  bool stopping_ = false;
};

class Session;

// What every connection shares.
struct Shared {
  const Options& options;
  ExtensionLibrary& extension;
  AccessLog& log;
  WorkerPool workers;
  std::string document_root;
  std::atomic<bool> stopping{false};
  std::atomic<bool> abort_io{false};  // grace period over: blocked reads give up
  std::atomic<std::size_t> connections{0};

  std::mutex mutex;  // guards busy and sessions
  std::condition_variable idle_cv;
  std::size_t busy = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  Shared(const Options& o, ExtensionLibrary& e, AccessLog& l) : options(o), extension(e), log(l) {}
};

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() && addr.to_v6().is_v4_mapped()
                         ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                         : addr.to_string();
  return host;
}

// The Date header of the current second, formatted once per thread per second.
std::string_view date_line() {
  thread_local std::time_t cached = -1;
  thread_local std::string line;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != cached) {
    cached = secs;
    line = "Date: " + http_date(now) + "\r\n";
  }
  return line;
}

void append_number(std::string& out, uint64_t v, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  (void)ec;
  out.append(buf, end);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One connection. It waits for requests asynchronously on the I/O threads
// (idle keep-alive, headers that come slowly); a worker takes it over as soon
// as a request's bytes are there and serves it synchronously: headers, body,
// HttpExtensionProc with its blocking ReadClient and WriteClient, the reply,
// and the next requests as long as they follow at once. Ownership passes with
// submit() and post(), so the socket, the buffer and the parser are only ever
// used by one thread at a time.
class Session : public std::enable_shared_from_this<Session>, private Exchange {
 public:
  Session(tcp::socket socket, Shared& shared)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared), cb_(*this) {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Sync reads and writes from the worker wait with poll() and a timeout of
    // their own; the socket itself never blocks.
    socket_.non_blocking(true, ec);
    auto remote = socket_.remote_endpoint(ec);
    remote_addr_ = ec ? std::string{} : endpoint_text(remote);
    remote_port_ = ec ? std::string{} : std::to_string(remote.port());
    auto local = socket_.local_endpoint(ec);
    local_addr_ = ec ? std::string{} : endpoint_text(local);
    local_port_ = std::to_string(shared_.options.server_port ? *shared_.options.server_port
                                                             : (ec ? 0 : local.port()));
  }

  ~Session() override {
    std::scoped_lock lock(shared_.mutex);
    shared_.sessions.erase(this);
    --shared_.connections;
    shared_.idle_cv.notify_all();
  }

  void start() {
    {
      std::scoped_lock lock(shared_.mutex);
      shared_.sessions.emplace(this, weak_from_this());
    }
    wait_for_request();
  }

  // On shutdown: a connection that is waiting for a request is closed now;
  // one that a worker holds is closed by the worker after its reply.
  void close_if_idle() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->in_worker_) self->close_now();
    });
  }

 private:
  // ---- on the connection's strand ----

  void arm_timer(std::chrono::milliseconds after) {
    const unsigned gen = ++timer_gen_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  void disarm_timer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void wait_for_request() {
    if (shared_.stopping) return close_now();
    if (buffer_.size() > 0) return to_worker(false);
    arm_timer(shared_.options.idle_timeout);
    socket_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code ec,
                                                                               std::size_t n) {
      self->disarm_timer();
      if (ec) return self->close_now();
      self->buffer_.commit(n);
      self->to_worker(false);
    });
  }

  // A request whose headers did not come at once: the rest is awaited here,
  // within the header timeout, with the parser as the worker left it.
  void read_header_async() {
    arm_timer(shared_.options.header_timeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->disarm_timer();
                              if (!ec) return self->to_worker(true);
                              const int status = header_error_status(ec);
                              if (status == 0) return self->close_now();
                              self->to_worker_for_error(status);
                            });
  }

  void to_worker(bool header_ready) {
    in_worker_ = true;
    shared_.workers.submit([self = shared_from_this(), header_ready] { self->serve(header_ready); });
  }
  void to_worker_for_error(int status) {
    in_worker_ = true;
    shared_.workers.submit([self = shared_from_this(), status] {
      self->request_time_ = std::chrono::system_clock::now();
      self->reset_reply();
      self->host_reply(status, true);
      self->release(&Session::close_lingering);
    });
  }

  void close_now() {
    disarm_timer();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // Half-closes, then reads and drops what the client still sends for a
  // moment, so the reply just written reaches it before the socket goes.
  void close_lingering() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    linger_until_ = Clock::now() + kLingerTime;
    arm_timer(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    linger_read();
  }
  void linger_read() {
    socket_.async_read_some(asio::buffer(linger_sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || Clock::now() >= self->linger_until_) return self->close_now();
      self->linger_read();
    });
  }

  // 0: the connection just ends (the client went away or timed out).
  static int header_error_status(beast::error_code ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return 0;
    }
    return 400;
  }

  // ---- on a worker ----

  // Hands the connection back to its strand, to go on with `next`.
  void release(void (Session::*next)()) {
    in_worker_ = false;
    asio::post(socket_.get_executor(), [self = shared_from_this(), next] { ((*self).*next)(); });
  }

  void serve(bool header_ready) {
    // Allocated once per worker, untouched until a body arrives.
    thread_local std::unique_ptr<uint8_t[]> worker_buffer(new uint8_t[kDeliveredBytes]);
    preload_ = worker_buffer.get();
    for (;;) {
      if (!header_ready) {
        const int got = read_header_sync();
        if (got == kHeaderLater) return release(&Session::read_header_async);
        if (got == kHeaderIdle) return release(&Session::wait_for_request);
        if (got == kHeaderGone) return release(&Session::close_now);
        if (got != kHeaderReady) {
          request_time_ = std::chrono::system_clock::now();
          reset_reply();
          host_reply(got, true);
          return release(&Session::close_lingering);
        }
      }
      header_ready = false;
      handle_request();
      finish_busy();
      if (close_after_ || write_failed_ || shared_.stopping) return release(&Session::close_lingering);
      // The next request is awaited here (read_header_sync) unless another
      // connection needs this worker.
      if (buffer_.size() == 0 && shared_.workers.has_waiting()) return release(&Session::wait_for_request);
    }
  }

  static constexpr int kHeaderReady = 1;
  static constexpr int kHeaderLater = 2;
  static constexpr int kHeaderGone = 3;
  static constexpr int kHeaderIdle = 4;

  // Parses a request's headers from the bytes at hand and what follows at
  // once. Returns kHeaderReady, kHeaderLater (begun, the rest to be awaited
  // asynchronously), kHeaderIdle (nothing came: an idle connection), kHeaderGone,
  // or the status of a reply that refuses the request.
  int read_header_sync() {
    // Nothing of the last request may show in a refusal of this one.
    method_.clear();
    target_.clear();
    protocol_.clear();
    head_only_ = false;
    keep_alive_request_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.options.max_header_bytes));
    parser_->body_limit(shared_.options.max_body_bytes);
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        std::size_t n = parser_->put(buffer_.data(), ec);
        buffer_.consume(n);
        if (!ec && parser_->is_header_done()) return kHeaderReady;
        if (ec && ec != http::error::need_more) {
          const int status = header_error_status(ec);
          return status == 0 ? kHeaderGone : status;
        }
      }
      if (shared_.stopping && buffer_.size() == 0) return kHeaderGone;
      if (!wait_for(POLLIN, kHotWait)) return buffer_.size() == 0 ? kHeaderIdle : kHeaderLater;
      const int r = read_now();
      if (r == 0) return kHeaderGone;
    }
  }

  bool has_body() const { return chunked_request_ || parser_->content_length().value_or(0) > 0; }

  void handle_request() {
    reset_reply();
    request_time_ = std::chrono::system_clock::now();
    auto& req = parser_->get();
    method_.assign(req.method_string());
    target_.assign(req.target());
    version_ = req.version();
    protocol_ = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
    keep_alive_request_ = req.keep_alive();
    head_only_ = req.method() == http::verb::head;
    chunked_request_ = parser_->chunked();
    busy_ = true;
    {
      std::scoped_lock lock(shared_.mutex);
      ++shared_.busy;
    }
    if (version_ != 10 && version_ != 11) return host_reply(505, true);
    if (!split_request_target(target_, shared_.options.mount, target_parts_)) {
      return host_reply(target_parts_.bad ? 400 : 404, has_body());
    }
    if (auto expect = req[http::field::expect]; !expect.empty()) {
      if (!iequals(expect, "100-continue")) return host_reply(417, true);
      if (version_ == 11 && has_body()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!write_all(kContinue.data(), kContinue.size())) {
          write_failed_ = true;
          return;
        }
      }
    }
    body_in_memory_ = false;
    memory_pos_ = 0;
    delivered_ = 0;
    if (chunked_request_) {
      // A chunked body is read in full first, so the extension is told its
      // length (CONTENT_LENGTH, cbTotalBytes) as for any other body.
      const int status = read_chunked_body();
      if (status == 413) return host_reply(413, true);
      if (status != 0) {
        close_after_ = true;  // the client failed: nothing to answer
        return;
      }
      total_bytes_ = memory_body_.size();
      delivered_ = std::min<std::size_t>(memory_body_.size(), kDeliveredBytes);
      memory_pos_ = delivered_;
      body_in_memory_ = true;
    } else {
      // Whatever of the body already arrived with the headers is delivered
      // with the call; the extension reads the rest itself.
      auto& body = parser_->get().body();
      body.data = preload_;
      body.size = kPreloadSize;
      while (!parser_->is_done() && buffer_.size() > 0 && body.size > 0) {
        beast::error_code ec;
        std::size_t n = parser_->put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec == http::error::need_buffer || ec == http::error::need_more) break;
        if (ec) return host_reply(400, true);
        if (n == 0) break;
      }
      delivered_ = kPreloadSize - body.size;
      body.data = nullptr;
      body.size = 0;
      total_bytes_ = parser_->content_length().value_or(0);
    }
    run_extension();
  }

  struct BodyPiece {
    std::size_t consumed;  // bytes the parser took from buffer_
    std::size_t written;   // body bytes it wrote to the destination
  };
  // Lets the parser move body bytes from buffer_ into [data, data + size).
  BodyPiece parse_body_into(void* data, std::size_t size, beast::error_code& ec) {
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    const std::size_t consumed = parser_->put(buffer_.data(), ec);
    buffer_.consume(consumed);
    const std::size_t written = size - body.size;
    body.data = nullptr;
    body.size = 0;
    return {consumed, written};
  }

  // 0 when the whole body is in memory_body_, 413 when it is too large, -1
  // when the client failed.
  int read_chunked_body() {
    memory_body_.clear();
    while (!parser_->is_done()) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const BodyPiece piece = parse_body_into(preload_, kPreloadSize, ec);
        memory_body_.append(reinterpret_cast<const char*>(preload_), piece.written);
        if (ec == http::error::body_limit) return 413;
        if (ec && ec != http::error::need_buffer && ec != http::error::need_more) return -1;
        if (ec != http::error::need_more && piece.consumed > 0) continue;
      }
      if (!fill_buffer()) return -1;
    }
    return 0;
  }

  // A reply of the host's own (not from the extension).
  void host_reply(int status, bool close) {
    status_ = status;
    no_body_ = head_only_;
    const std::string_view phrase = reason_phrase(status);
    std::string body = std::to_string(status) + " " + std::string(phrase) + "\n";
    out_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(phrase).append("\r\n");
    out_.append(date_line());
    out_.append("Content-Type: text/plain\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (close || !keep_alive_request_ || shared_.stopping) {
      close_after_ = true;
      out_.append("Connection: close\r\n");
    }
    out_.append("\r\n");
    if (!head_only_) out_.append(body);
    body_bytes_ = head_only_ ? 0 : body.size();
    if (method_.empty()) method_ = "-";
    if (target_.empty()) target_ = "-";
    flush();
    log_request();
  }

  void finish_busy() {
    if (!busy_) return;
    busy_ = false;
    std::scoped_lock lock(shared_.mutex);
    --shared_.busy;
    shared_.idle_cv.notify_all();
  }

  void run_extension() {
    fill_variables();
    RequestFields f;
    f.method = method_;
    f.query = target_parts_.query;
    f.path_info = target_parts_.path_info;
    f.path_translated = path_translated_;
    f.content_type = content_type_;
    f.total_bytes = static_cast<uint32_t>(total_bytes_);
    f.delivered = body_in_memory_ ? reinterpret_cast<const uint8_t*>(memory_body_.data()) : preload_;
    f.delivered_bytes = static_cast<uint32_t>(delivered_);
    EXTENSION_CONTROL_BLOCK& ecb = cb_.prepare(f);
    const uint32_t rc = shared_.extension.http_extension_proc(ecb);
    finish_reply(rc);
  }

  void reset_reply() {
    head_sent_ = false;
    raw_output_ = false;
    chunked_reply_ = false;
    no_body_ = false;
    close_after_ = false;
    read_failed_ = false;
    write_failed_ = false;
    body_bytes_ = 0;
    status_ = 0;
    out_.clear();
  }

  void fill_variables() {
    ServerVariables& v = cb_.variables();
    v.clear();
    auto& req = parser_->get();
    content_type_.assign(req[http::field::content_type]);
    path_translated_ = shared_.document_root;
    path_translated_.append(target_parts_.path_info);
    v.add("SERVER_PROTOCOL", protocol_);
    v.add("REQUEST_METHOD", method_);
    v.add("URL", target_parts_.url);
    v.add("SCRIPT_NAME", target_parts_.script_name);
    v.add("PATH_INFO", target_parts_.path_info);
    v.add("PATH_TRANSLATED", path_translated_);
    v.add("QUERY_STRING", target_parts_.query);
    v.add("CONTENT_TYPE", content_type_);
    char len[24];
    auto [end, ec] = std::to_chars(len, len + sizeof len, total_bytes_);
    (void)ec;
    v.add("CONTENT_LENGTH", std::string_view(len, static_cast<std::size_t>(end - len)));
    v.add("REMOTE_ADDR", remote_addr_);
    v.add("REMOTE_HOST", remote_addr_);
    v.add("REMOTE_PORT", remote_port_);
    v.add("LOCAL_ADDR", local_addr_);
    v.add("SERVER_PORT", local_port_);
    v.add("SERVER_PORT_SECURE", "0");
    v.add("HTTPS", "off");
    v.add("SERVER_SOFTWARE", "isapi-host/1.0.0");
    v.add("GATEWAY_INTERFACE", "CGI/1.1");
    std::string_view host = req[http::field::host];
    std::string_view server_name = host.empty() ? std::string_view(local_addr_) : host;
    if (!server_name.empty() && server_name.front() == '[') {
      server_name = server_name.substr(0, server_name.find(']') + 1);
    } else if (auto colon = server_name.rfind(':'); colon != std::string_view::npos) {
      server_name = server_name.substr(0, colon);
    }
    v.add("SERVER_NAME", server_name);
    for (const auto& field : req) v.add_header(field.name_string(), field.value());
  }

  // Waits until the socket is ready for events, at most timeout; false on
  // timeout, error, or a shutdown that has run out of patience.
  bool wait_for(short events, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (shared_.abort_io) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{socket_.native_handle(), events, 0};
      // Short slices, so a shutdown that has run out of patience is noticed.
      int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 200)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      if (left.count() <= 0) return false;
    }
  }

  // One read into the buffer: bytes read, 0 at the end or on failure, -1
  // when nothing is there yet.
  int read_now() {
    beast::error_code ec;
    std::size_t n = socket_.read_some(buffer_.prepare(16 * 1024), ec);
    if (!ec) {
      buffer_.commit(n);
      return n > 0 ? static_cast<int>(n) : 0;
    }
    return (ec == asio::error::would_block || ec == asio::error::try_again) ? -1 : 0;
  }

  // Reads more bytes into the buffer, waiting up to the read timeout; false
  // on end, failure or timeout.
  bool fill_buffer() {
    for (;;) {
      const int r = read_now();
      if (r > 0) return true;
      if (r == 0) return false;
      if (!wait_for(POLLIN, shared_.options.read_timeout)) return false;
    }
  }

  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      beast::error_code ec;
      std::size_t n = socket_.write_some(asio::buffer(data, size), ec);
      if (!ec) {
        data += n;
        size -= n;
        continue;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
      if (!wait_for(POLLOUT, shared_.options.read_timeout)) return false;
    }
    return true;
  }

  bool flush() {
    if (out_.empty() || write_failed_) {
      out_.clear();
      return !write_failed_;
    }
    if (!write_all(out_.data(), out_.size())) write_failed_ = true;
    out_.clear();
    return !write_failed_;
  }

  bool read_client(void* buffer, uint32_t& size) override {
    if (body_in_memory_) {
      std::size_t n = std::min<std::size_t>(size, memory_body_.size() - memory_pos_);
      std::memcpy(buffer, memory_body_.data() + memory_pos_, n);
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
        beast::error_code ec;
        const std::size_t got = parse_body_into(buffer, size, ec).written;
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) break;
        if (got > 0 || parser_->is_done()) {
          size = static_cast<uint32_t>(got);
          return true;
        }
      }
      if (!fill_buffer()) break;
    }
    read_failed_ = true;
    close_after_ = true;
    size = 0;
    return false;
  }

  bool write_client(const void* data, uint32_t& size) override {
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
        const uint64_t room = *head_.content_length > body_bytes_ ? *head_.content_length - body_bytes_ : 0;
        if (n > room) {
          // More than the declared length would be read as the next reply.
          n = static_cast<std::size_t>(room);
          close_after_ = true;
        }
        out_.append(p, n);
      } else if (chunked_reply_) {
        append_number(out_, n, 16);
        out_.append("\r\n").append(p, n).append("\r\n");
      } else {
        out_.append(p, n);
      }
    }
    body_bytes_ += n;
    if (out_.size() >= kFlushBytes && !flush()) {
      size = 0;
      return false;
    }
    return true;
  }

  bool send_response_header(std::string_view status_text, std::string_view block) override {
    if (head_sent_) return false;
    head_sent_ = true;
    parse_response_head(status_text, block, static_cast<int>(cb_.block().dwHttpStatusCode), head_);
    status_ = head_.status;
    no_body_ = head_only_ || status_has_no_body(status_);
    if (head_.close || shared_.stopping || !keep_alive_request_ || read_failed_) close_after_ = true;
    if (!head_.content_length && !no_body_) {
      if (version_ == 11) {
        chunked_reply_ = true;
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
    if (chunked_reply_) out_.append("Transfer-Encoding: chunked\r\n");
    if (close_after_) {
      out_.append("Connection: close\r\n");
    } else if (version_ == 10) {
      out_.append("Connection: keep-alive\r\n");
    }
    out_.append("\r\n");
    return true;
  }

  void finish_reply(uint32_t rc) {
    if (!head_sent_) {
      // The extension wrote nothing: a reply of our own says how it ended.
      const bool ok = rc == HSE_STATUS_SUCCESS || rc == HSE_STATUS_SUCCESS_AND_KEEP_CONN;
      send_response_header(ok ? "200 OK" : "500 Internal Server Error", "Content-Length: 0\r\n\r\n");
    }
    if (chunked_reply_) out_.append("0\r\n\r\n");
    if (!raw_output_ && head_.content_length && !no_body_ && body_bytes_ != *head_.content_length) {
      close_after_ = true;  // the client would wait for the missing bytes
    }
    flush();
    log_request();
    drain_body();
  }

  // Reads and drops a body the extension left unread, so the next request on
  // this connection starts where it should.
  void drain_body() {
    if (close_after_ || write_failed_ || read_failed_ || body_in_memory_ || parser_->is_done()) return;
    const uint64_t declared = parser_->content_length().value_or(0);
    if (declared > kDrainBytes) {
      close_after_ = true;
      return;
    }
    char sink[4096];
    for (;;) {
      uint32_t n = sizeof sink;
      if (!read_client(sink, n)) break;
      if (n == 0) return;
    }
    close_after_ = true;
  }

  void log_request() {
    if (!shared_.log.enabled()) return;
    AccessEntry e;
    e.remote_addr = remote_addr_;
    e.time = request_time_;
    e.method = method_;
    e.target = target_;
    e.protocol = protocol_.empty() ? std::string_view("HTTP/1.1") : std::string_view(protocol_);
    e.status = status_;
    e.body_bytes = no_body_ ? 0 : body_bytes_;
    shared_.log.write(e);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  unsigned timer_gen_ = 0;
  Clock::time_point linger_until_{};
  Shared& shared_;
  ControlBlock cb_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string remote_addr_, remote_port_, local_addr_, local_port_;
  std::atomic<bool> in_worker_{false};

  // The request.
  bool busy_ = false;
  std::chrono::system_clock::time_point request_time_{};
  std::string method_, target_, protocol_, content_type_, path_translated_;
  RequestTarget target_parts_;
  unsigned version_ = 11;
  bool keep_alive_request_ = false;
  bool head_only_ = false;
  bool chunked_request_ = false;
  // The body bytes delivered with the call live in the worker's buffer, not
  // the connection's, so idle connections cost no 48 KiB each.
  uint8_t* preload_ = nullptr;
  static constexpr std::size_t kPreloadSize = kDeliveredBytes;
  std::array<char, 2048> linger_sink_{};
  std::size_t delivered_ = 0;
  uint64_t total_bytes_ = 0;
  std::string memory_body_;  // a de-chunked body
  std::size_t memory_pos_ = 0;
  bool body_in_memory_ = false;

  // The reply.
  ResponseHead head_;
  bool head_sent_ = false, raw_output_ = false, chunked_reply_ = false, no_body_ = false;
  bool close_after_ = false, read_failed_ = false, write_failed_ = false;
  uint64_t body_bytes_ = 0;
  int status_ = 0;
  std::string out_;
};

}  // namespace

struct Server::Impl {
  Impl(const Options& o, ExtensionLibrary& e, AccessLog& l) : options(o), shared(options, e, l) {}

  Options options;
  Shared shared;
  asio::io_context io;
  std::vector<tcp::acceptor> acceptors;
  std::vector<tcp::endpoint> endpoints;
  std::vector<std::thread> io_threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::steady_timer log_timer{io};
  bool started = false;
  bool stopped = false;

  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept(asio::make_strand(io), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        if (shared.stopping || shared.connections >= options.max_connections) {
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          ++shared.connections;
          std::make_shared<Session>(std::move(socket), shared)->start();
        }
      }
      accept(acceptor);
    });
  }

  void flush_log_periodically() {
    log_timer.expires_after(std::chrono::milliseconds(200));
    log_timer.async_wait([this](beast::error_code ec) {
      shared.log.flush();
      if (!ec) flush_log_periodically();
    });
  }
};

Server::Server(const Options& options, ExtensionLibrary& extension, AccessLog& log)
    : impl_(std::make_unique<Impl>(options, extension, log)) {
  // A client that goes away while we write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto& o = impl_->options;
  std::error_code fs_ec;
  impl_->shared.document_root =
      o.document_root.empty() ? std::filesystem::current_path(fs_ec).string() : o.document_root;
  while (!impl_->shared.document_root.empty() && impl_->shared.document_root.back() == '/') {
    impl_->shared.document_root.pop_back();
  }
  for (const auto& l : o.listen) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(l.host, ec);
    if (ec) throw std::runtime_error("--listen: '" + l.host + "' is not an IP address");
    tcp::endpoint ep(addr, l.port);
    tcp::acceptor acc(impl_->io);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && addr.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw std::runtime_error("cannot listen on " + (addr.is_v6() ? "[" + l.host + "]" : l.host) + ":" +
                               std::to_string(l.port) + ": " + ec.message());
    }
    impl_->endpoints.push_back(acc.local_endpoint());
    impl_->acceptors.push_back(std::move(acc));
  }
}

Server::~Server() { shutdown(); }

std::vector<std::string> Server::bound_addresses() const {
  std::vector<std::string> out;
  for (const auto& ep : impl_->endpoints) {
    std::string host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    out.push_back(host + ":" + std::to_string(ep.port()));
  }
  return out;
}

uint16_t Server::bound_port(std::size_t index) const { return impl_->endpoints.at(index).port(); }

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void Server::start() {
  if (impl_->started) return;
  impl_->started = true;
  auto& o = impl_->options;
  impl_->shared.workers.start(o.workers);
  impl_->work.emplace(impl_->io.get_executor());
  for (auto& acc : impl_->acceptors) impl_->accept(acc);
  impl_->flush_log_periodically();
  unsigned n = o.io_threads;
  if (n == 0) n = std::clamp(usable_cores(), 1u, 4u);
  for (unsigned i = 0; i < n; ++i) impl_->io_threads.emplace_back([this] { impl_->io.run(); });
}

bool Server::shutdown() {
  auto& im = *impl_;
  if (!im.started || im.stopped) return true;
  im.stopped = true;
  Shared& sh = im.shared;
  sh.stopping = true;
  asio::post(im.io, [&im] {
    for (auto& acc : im.acceptors) {
      beast::error_code ec;
      acc.close(ec);
    }
  });
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::scoped_lock lock(sh.mutex);
    for (auto& [raw, weak] : sh.sessions) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
  }
  for (auto& s : sessions) s->close_if_idle();
  sessions.clear();

  bool drained;
  {
    std::unique_lock lock(sh.mutex);
    drained = sh.idle_cv.wait_for(lock, im.options.grace, [&] { return sh.busy == 0; });
    if (!drained) {
      // Out of patience: blocked reads and writes give up, which lets most
      // extensions return; wait a moment for them.
      sh.abort_io = true;
      drained = sh.idle_cv.wait_for(lock, std::chrono::seconds(1), [&] { return sh.busy == 0; });
    }
    // Connections that are just closing get a moment to say goodbye.
    sh.idle_cv.wait_for(lock, kLingerTime + std::chrono::milliseconds(500), [&] { return sh.connections == 0; });
  }
  im.log_timer.cancel();
  im.work.reset();
  im.io.stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  sh.workers.stop(!drained);
  sh.log.flush();
  return drained;
}

}  // namespace hosts::embedded
