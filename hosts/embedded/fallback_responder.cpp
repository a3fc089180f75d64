/*
 * Answers connections on copies of the given listeners with one fixed 503 text, all from a single
 * thread running one io_context. Each accepted socket becomes a Reply, which no one owns but its
 * own pending handlers: it reads the request head, writes the text, closes, and goes when its last
 * handler does. The text and the acceptors are complete before the thread starts, and the
 * destructor joins it, so the shared counter and text need no lock.
 */
#include "hosts/embedded/fallback_responder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
// Boost 1.74's Asio needs <utility> before it.
#include <boost/asio.hpp>

namespace hosts::embedded {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Connections answered at once; past them a newcomer is closed at once, so
// that a flood cannot take the supervisor's descriptors.
constexpr std::size_t kMaxConnections = 256;
constexpr auto kRequestTime = std::chrono::seconds(5);

// Reads up to the end of the request's headers (or the limit, or the time),
// answers 503 and closes.
class Reply : public std::enable_shared_from_this<Reply> {
 public:
  // Keeps references to the text and the counter, so both must outlive the Reply.
  Reply(tcp::socket socket, const std::string& reply, std::size_t& open)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), reply_(reply), open_(open) {
    ++open_;
  }
  ~Reply() { --open_; }

  void start() {
    // One timer spans reading and writing, so a client that takes the answer slowly is cut off
    // too.
    timer_.expires_after(kRequestTime);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // A cancelled wait arrives here with an error and needs no close.
      if (!ec) self->close();
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->head_.append(self->chunk_.data(), n);
      // Searches all that was gathered, since the blank line may be split between two reads. The
      // limit is tested after a read of up to 4096 bytes, so head_ can reach 16383 + 4096 = 20479.
      if (self->head_.find("\r\n\r\n") != std::string::npos || self->head_.size() >= kMaxHeaderBytes) {
        return self->answer();
      }
      self->read();
    });
  }

  void answer() {
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->close();
    });
  }

  void close() {
    boost::system::error_code ignored;
    // Without the cancel, the timer's handler would keep this object, and its place among the open
    // connections, until the time ran out. Closing makes a pending read fail, which calls close
    // again; that does no harm.
    timer_.cancel();
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  const std::string& reply_;
  std::size_t& open_;  // only the responder's thread counts
  std::array<char, 4096> chunk_{};
  std::string head_;
};

}  // namespace

struct FallbackResponder::Impl {
  // Both outlive io, whose handlers hold the replies.
  std::size_t open = 0;
  std::string reply;
  asio::io_context io{1};
  // Declared after io and so destroyed before it, as an acceptor needs its context.
  std::vector<tcp::acceptor> acceptors;
  std::thread thread;

  void accept(tcp::acceptor& acc) {
    acc.async_accept([this, &acc](boost::system::error_code ec, tcp::socket socket) {
      // A socket not handed to a Reply is closed when this handler returns.
      if (!ec && open < kMaxConnections) std::make_shared<Reply>(std::move(socket), reply, open)->start();
      if (ec == asio::error::operation_aborted || !acc.is_open()) return;
      accept(acc);
    });
  }
};

FallbackResponder::FallbackResponder(const std::vector<int>& listeners, unsigned retry_after_seconds)
    : impl_(std::make_unique<Impl>()) {
  const std::string body = "503 Service Unavailable: the service is restarting\n";
  impl_->reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nRetry-After: " + std::to_string(retry_after_seconds) +
                 "\r\nConnection: close\r\n\r\n" + body;
  for (int fd : listeners) {
    // The acceptor owns and closes this copy; the caller's descriptor stays open.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    if (copy < 0) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(copy, reinterpret_cast<sockaddr*>(&addr), &len);
    boost::system::error_code ec;
    tcp::acceptor acc(impl_->io);
    acc.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
    if (ec) {
      ::close(copy);
      continue;
    }
    impl_->acceptors.push_back(std::move(acc));
  }
  // Only once the vector is full: accept keeps a reference to its element, which a later push_back
  // could move.
  for (auto& acc : impl_->acceptors) impl_->accept(acc);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FallbackResponder::~FallbackResponder() {
  // Handlers not yet run are destroyed with io, which frees their replies and closes the sockets.
  // With no acceptor, run has already returned and the join ends at once.
  asio::post(impl_->io, [this] { impl_->io.stop(); });
  impl_->thread.join();
}

}  // namespace hosts::embedded
