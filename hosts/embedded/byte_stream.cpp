#include "hosts/embedded/byte_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace hosts::embedded {
namespace asio = boost::asio;

std::size_t ByteStream::read_some(asio::mutable_buffer buffer, error_code& ec) {
  const std::size_t n = socket_.read_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = asio::error::would_block;
    wants_ = POLLIN;
  }
  return n;
}

std::size_t ByteStream::write_some(asio::const_buffer buffer, error_code& ec) {
  const std::size_t n = socket_.write_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = asio::error::would_block;
    wants_ = POLLOUT;
  }
  return n;
}

void TlsStream::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

TlsStream::TlsStream(asio::ip::tcp::socket socket, const std::shared_ptr<ssl_ctx_st>& context)
    : ByteStream(std::move(socket)), ssl_(SSL_new(context.get())) {
  // The session holds its own reference to the context: a reload that
  // replaces it leaves this connection as it is.
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("cannot make a TLS session");
  }
  SSL_set_accept_state(ssl_.get());
}

TlsStream::~TlsStream() = default;

// The error queue belongs to the thread, and a worker or I/O thread serves
// many connections: each call starts from an empty queue and leaves one.
void TlsStream::set_outcome(int ret, error_code& ec) {
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      wants_ = POLLIN;
      ec = asio::error::would_block;
      break;
    case SSL_ERROR_WANT_WRITE:
      wants_ = POLLOUT;
      ec = asio::error::would_block;
      break;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    default:
      // A protocol error, plain HTTP, a reset, an end without close_notify.
      failed_ = true;
      ec = asio::error::connection_reset;
      break;
  }
  ERR_clear_error();
}

// One SSL_read_ex or SSL_write_ex; a failed stream moves nothing. A read
// that moved nothing leaves the session waiting for the socket.
template <typename Op, typename Buffer>
std::size_t TlsStream::transfer(Op op, Buffer buffer, bool reading, error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return 0;
  if (failed_) {
    ec = asio::error::connection_reset;
    return 0;
  }
  ERR_clear_error();
  std::size_t n = 0;
  const int ret = op(ssl_.get(), buffer.data(), buffer.size(), &n);
  if (reading) needs_socket_ = ret != 1;
  if (ret == 1) return n;
  set_outcome(ret, ec);
  return 0;
}

std::size_t TlsStream::read_some(asio::mutable_buffer buffer, error_code& ec) {
  return transfer(SSL_read_ex, buffer, true, ec);
}

std::size_t TlsStream::write_some(asio::const_buffer buffer, error_code& ec) {
  return transfer(SSL_write_ex, buffer, false, ec);
}

// Reading ahead, the session may hold bytes of the next records that the
// socket no longer shows; but a record that has only begun to arrive waits
// for the socket like any other read.
bool TlsStream::has_buffered() const {
  return SSL_pending(ssl_.get()) > 0 || (!needs_socket_ && SSL_has_pending(ssl_.get()) == 1);
}

bool TlsStream::partial_record() const { return needs_socket_ && SSL_has_pending(ssl_.get()) == 1; }

void TlsStream::check_client_hello(error_code& ec) {
  ec = {};
  const int fd = socket_.native_handle();
  // A TLS record header (type, version, length), then the handshake
  // message's (type, 24-bit length).
  unsigned char h[9];
  const ssize_t n = ::recv(fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    wants_ = POLLIN;
    ec = asio::error::would_block;
    return;
  }
  int low_water = 1;
  if (n > 0 && h[0] == 0x16 && n < static_cast<ssize_t>(sizeof h)) {
    // The headers have begun: the socket is readable again only once all
    // of them are there, so that waiting for them does not spin.
    low_water = sizeof h;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
    wants_ = POLLIN;
    ec = asio::error::would_block;
    return;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
  hello_checked_ = true;
  // An error, the end of the stream, plain HTTP or anything else that is no
  // TLS handshake record is OpenSSL's to refuse.
  if (n <= 0 || h[0] != 0x16) return;
  const std::size_t record = std::size_t{h[3]} << 8 | h[4];
  const std::size_t message = std::size_t{h[6]} << 16 | std::size_t{h[7]} << 8 | h[8];
  // A record too short to hold the message header would hide the length.
  if (record < 4 || (h[5] == 1 && message > kMaxClientHello)) {
    failed_ = true;
    ec = asio::error::connection_reset;
  }
}

void TlsStream::handshake_step(error_code& ec) {
  if (!hello_checked_) {
    check_client_hello(ec);
    if (ec) return;
  }
  ec = {};
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_.get());
  if (ret == 1) return;
  // Read before set_outcome empties the queue: a client certificate
  // missing or not verified under --tls-verify-client required.
  const int reason = ERR_GET_REASON(ERR_peek_error());
  certificate_refused_ = reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE ||
                         reason == SSL_R_CERTIFICATE_VERIFY_FAILED || SSL_get_verify_result(ssl_.get()) != X509_V_OK;
  set_outcome(ret, ec);
}

void TlsStream::end_session() {
  if (failed_ || !SSL_is_init_finished(ssl_.get())) return;
  ERR_clear_error();
  // Sends close_notify if the socket takes it now; the peer's is not awaited.
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
  failed_ = true;
}

}  // namespace hosts::embedded
