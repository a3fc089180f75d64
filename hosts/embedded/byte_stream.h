#pragma once
// The byte stream of one connection: plain TCP, or TLS over it. The session
// reads and writes only through it, asynchronously on the I/O threads and
// without waiting on the workers (BlockingIo waits with poll()), so every
// limit and time-out of a connection holds for both kinds alike.
#include <poll.h>

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

struct ssl_st;
struct ssl_ctx_st;

namespace hosts::embedded {

class ByteStream {
 public:
  using error_code = boost::system::error_code;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit ByteStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  virtual bool secure() const { return false; }
  // The TLS session, for what its handshake established; none for TCP.
  virtual const ssl_st* tls_session() const { return nullptr; }

  // One read or write that does not wait: bytes; or would_block, after which
  // wants() tells what to wait for (a TLS read may have to write first); or
  // an error, eof when the peer ended the stream.
  virtual std::size_t read_some(boost::asio::mutable_buffer buffer, error_code& ec);
  virtual std::size_t write_some(boost::asio::const_buffer buffer, error_code& ec);
  short wants() const { return wants_; }
  // Whether bytes can be read that the socket no longer shows as readable
  // (decrypted already).
  virtual bool has_buffered() const { return false; }
  // After a read that moved nothing: whether a record has begun to arrive
  // (TLS); its bytes are the start of what the peer sends next.
  virtual bool partial_record() const { return false; }
  // One step of the opening handshake: done, would_block or an error.
  virtual void handshake_step(error_code& ec) { ec = {}; }
  // After a failed handshake: whether it failed for the client's
  // certificate (none, or one that does not verify).
  virtual bool certificate_refused() const { return false; }
  // Tells the peer that nothing more comes, without waiting; before the TCP
  // shutdown.
  virtual void end_session() {}

  // For Beast's async_read_header and the session's own reads: completes
  // with (error_code, bytes), never before the call returns.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (!secure()) return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    boost::asio::async_compose<Handler, void(error_code, std::size_t)>(
        [this, first, waited = false, n = std::size_t{0}, result = error_code{}, done = false](
            auto& self, error_code ec = {}) mutable {
          if (done) return self.complete(result, n);
          if (!ec) {
            n = read_some(first, ec);
            if (ec != boost::asio::error::would_block) {
              if (waited) return self.complete(ec, n);
              done = true;
              result = ec;
              return boost::asio::post(socket_.get_executor(), std::move(self));
            }
            waited = true;
            return socket_.async_wait(wait_type(), std::move(self));
          }
          self.complete(ec, 0);
        },
        handler, socket_);
  }

  // Completes with the error that ended the handshake, or none.
  template <class Handler>
  void async_handshake(Handler&& handler) {
    boost::asio::async_compose<Handler, void(error_code)>(
        [this, started = false](auto& self, error_code ec = {}) mutable {
          if (!ec) {
            handshake_step(ec);
            if (ec == boost::asio::error::would_block) {
              started = true;
              return socket_.async_wait(wait_type(), std::move(self));
            }
            // Never completes before the call returns.
            if (!started) {
              started = true;
              return boost::asio::post(socket_.get_executor(),
                                       [self = std::move(self), ec]() mutable { self.complete(ec); });
            }
          }
          self.complete(ec);
        },
        handler, socket_);
  }

 protected:
  boost::asio::socket_base::wait_type wait_type() const {
    return wants_ == POLLOUT ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read;
  }

  boost::asio::ip::tcp::socket socket_;
  short wants_ = POLLIN;
};

// TLS on an accepted connection, as its server side; the handshake is begun
// by the first handshake_step.
class TlsStream final : public ByteStream {
 public:
  // OpenSSL takes memory for a whole handshake message as soon as its header
  // announces the length (up to 128 KiB for a ClientHello); real ones are a
  // few KiB. A larger one is refused before OpenSSL sees it.
  static constexpr std::size_t kMaxClientHello = 16 * 1024;

  // Throws std::runtime_error when no TLS session can be made.
  TlsStream(boost::asio::ip::tcp::socket socket, const std::shared_ptr<ssl_ctx_st>& context);
  ~TlsStream() override;

  bool secure() const override { return true; }
  const ssl_st* tls_session() const override { return ssl_.get(); }
  std::size_t read_some(boost::asio::mutable_buffer buffer, error_code& ec) override;
  std::size_t write_some(boost::asio::const_buffer buffer, error_code& ec) override;
  bool has_buffered() const override;
  bool partial_record() const override;
  void handshake_step(error_code& ec) override;
  bool certificate_refused() const override { return certificate_refused_; }
  void end_session() override;

 private:
  void set_outcome(int ret, error_code& ec);
  template <typename Op, typename Buffer>
  std::size_t transfer(Op op, Buffer buffer, bool reading, error_code& ec);

  // Looks at the ClientHello's record and message headers before OpenSSL
  // reads them: done, would_block (fewer bytes than the headers so far) or
  // connection_reset for a hello larger than kMaxClientHello.
  void check_client_hello(error_code& ec);

  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  std::unique_ptr<ssl_st, SslFree> ssl_;
  bool hello_checked_ = false;
  bool failed_ = false;  // after a TLS error nothing more may be sent
  bool certificate_refused_ = false;
  // The last read wanted the socket: what the session holds is not a whole
  // record yet.
  bool needs_socket_ = false;
};

}  // namespace hosts::embedded
