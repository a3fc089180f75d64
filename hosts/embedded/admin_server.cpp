#include "hosts/embedded/admin_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <optional>
#include <utility>
// Boost 1.74's Asio needs <utility> before it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <thread>

#include "hosts/embedded/metrics.h"
#include "hosts/embedded/thread_start.h"

namespace hosts::embedded {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxConnections = 16;
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::chrono::seconds kRequestTime{10};
constexpr std::chrono::seconds kIdleTime{30};
constexpr int kNiceAhead = 10;

class AdminSession;
// The connections waiting for a request, and those whose reply waits for the
// client to take it, the longest waiting first in each. Only the admin
// thread touches them.
using SessionList = std::list<AdminSession*>;
struct Waits {
  SessionList reading;
  SessionList writing;
};

class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(tcp::socket socket, const AdminHandlers& handlers, std::atomic<std::size_t>& count, Waits& waits)
      : stream_(std::move(socket)), handlers_(handlers), count_(count), waits_(waits) {}
  ~AdminSession() {
    stop_waiting();
    count_.fetch_sub(1);
  }

  void read(bool first) {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(0);
    stream_.expires_after(first ? kRequestTime : kIdleTime);
    start_waiting(waits_.reading);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // Makes room for a new connection: its pending read or write ends at once.
  void evict() {
    // Leaves the list at once so that the next accept cannot pick this session again. Closing the
    // socket makes the read complete with an error, and on_read then lets the session go.
    stop_waiting();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void start_waiting(SessionList& list) {
    list_ = &list;
    place_ = list.insert(list.end(), this);
  }
  void stop_waiting() {
    if (!list_) return;
    list_->erase(place_);
    list_ = nullptr;
  }

  void on_read(beast::error_code ec) {
    stop_waiting();
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    const auto& req = parser_->get();
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    reply_.emplace();
    reply_->version(req.version());
    reply_->keep_alive(req.keep_alive());
    reply_->set(http::field::content_type, "text/plain; charset=utf-8");
    reply_->set(http::field::cache_control, "no-store");
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      reply_->result(http::status::method_not_allowed);
      reply_->set(http::field::allow, "GET, HEAD");
      reply_->body() = "method not allowed\n";
    } else if (target == "/metrics") {
      reply_->result(http::status::ok);
      reply_->set(http::field::content_type, kExpositionContentType);
      reply_->body() = handlers_.metrics();
    } else if (target == "/healthz") {
      reply_->result(http::status::ok);
      reply_->body() = "ok\n";
    } else if (target == "/readyz") {
      const bool ready = handlers_.ready();
      reply_->result(ready ? http::status::ok : http::status::service_unavailable);
      reply_->body() = !ready ? "not ready\n" : handlers_.overloaded && handlers_.overloaded() ? "overloaded\n" : "ready\n";
    } else {
      reply_->result(http::status::not_found);
      reply_->body() = "not found: /metrics, /healthz, /readyz\n";
    }
    reply_->prepare_payload();
    if (req.method() == http::verb::head) {
      // Content-Length of the GET reply, without its body.
      const auto length = reply_->body().size();
      reply_->body().clear();
      reply_->content_length(length);
    }
    stream_.expires_after(kRequestTime);
    // A client that does not take its reply holds nothing that others need:
    // the write waits here, and no further request of its is read meanwhile.
    start_waiting(waits_.writing);
    http::async_write(stream_, *reply_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->stop_waiting();
      if (ec || !self->reply_->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->read(false);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> reply_;
  const AdminHandlers& handlers_;
  std::atomic<std::size_t>& count_;
  Waits& waits_;
  SessionList* list_ = nullptr;  // the list this session is on, if any
  SessionList::iterator place_;
};

}  // namespace

struct AdminServer::Impl {
  Impl(AdminHandlers h) : handlers(std::move(h)) {}
  // Sessions left when the context goes hold references to the handlers and
  // the count: both outlive it.
  AdminHandlers handlers;
  std::atomic<std::size_t> connections{0};
  Waits waits;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        // At the limit the connection that has waited longest for a request
        // makes room, so idle or silent connections never shut out a scraper
        // or a health check; when every one has a reply on its way, the one
        // whose client has left its reply unread longest goes.
        if (connections.load() >= kMaxConnections) {
          if (!waits.reading.empty()) {
            waits.reading.front()->evict();
          } else if (!waits.writing.empty()) {
            waits.writing.front()->evict();
          }
        }
        connections.fetch_add(1);
        std::make_shared<AdminSession>(std::move(socket), handlers, connections, waits)->read(true);
      }
      accept();
    });
  }
};

AdminServer::AdminServer(const ListenAddress& address, AdminHandlers handlers)
    : impl_(std::make_unique<Impl>(std::move(handlers))) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(address.host, ec);
  if (ec) throw std::runtime_error("--admin-listen: '" + address.host + "' is not an IP address");
  tcp::endpoint ep(addr, address.port);
  auto& acc = impl_->acceptor;
  // Each later step runs only if ec is still clear, so the exception reports the first failure.
  acc.open(ep.protocol(), ec);
  // No SO_REUSEPORT here: the admin port is never shared with a public one.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && addr.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(64, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + (addr.is_v6() ? "[" + address.host + "]" : address.host) + ":" +
                             std::to_string(address.port) + " (admin): " + ec.message());
  }
  // Asked of the socket, because with port 0 the system picks the real one.
  impl_->endpoint = acc.local_endpoint();
}

AdminServer::AdminServer(int listening_fd, AdminHandlers handlers) : impl_(std::make_unique<Impl>(std::move(handlers))) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listening_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  beast::error_code ec;
  impl_->acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening_fd, ec);
  if (!ec) impl_->endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) throw std::runtime_error("admin listener: descriptor " + std::to_string(listening_fd) + ": " + ec.message());
}

int AdminServer::listening_descriptor() { return impl_->acceptor.native_handle(); }

AdminServer::~AdminServer() { stop(); }

std::string AdminServer::bound_address() const {
  const auto& ep = impl_->endpoint;
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

uint16_t AdminServer::bound_port() const { return impl_->endpoint.port(); }

void AdminServer::start() {
  if (impl_->thread.joinable()) return;
  impl_->accept();
  impl_->thread = start_thread("the admin listener's thread", [this] {
    // Ahead of the serving threads for the CPU where the process may ask for
    // it (CAP_SYS_NICE, or a unit's LimitNICE): health checks then answer
    // at once even while the I/O threads and workers take every core.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::max(nice - kNiceAhead, -20));
    impl_->io.run();
  });
}

void AdminServer::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->io.stop();
  // Waits for a handler that is still running, so stop() must not be called from the admin thread.
  impl_->thread.join();
}

}  // namespace hosts::embedded
