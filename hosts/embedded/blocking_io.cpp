/*
 * Gives a worker blocking reads and writes over a non-blocking stream: each operation is tried
 * first, and only when it would block does wait_for poll for the event the stream wants. The abort
 * flag is shared and is checked before every poll.
 */
#include "hosts/embedded/blocking_io.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/buffer.hpp>

namespace hosts::embedded {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool BlockingIo::wait_for(short events, std::chrono::milliseconds timeout) const {
  // Bytes the stream has already taken in no longer show on the socket, so poll() could wait for
  // them in vain.
  if ((events & POLLIN) && stream_.has_buffered()) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (abort_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{stream_.socket().native_handle(), events, 0};
    // A timeout of 500 ms is polled as about 200, 200 and 100, so an abort is noticed within
    // roughly 200 ms. Clamping at 0 avoids a negative value, which would wait forever.
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 200)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (left.count() <= 0) return false;
  }
}

BlockingIo::Read BlockingIo::read_now(boost::beast::flat_buffer& buffer) const {
  boost::system::error_code ec;
  std::size_t n = stream_.read_some(buffer.prepare(16 * 1024), ec);
  if (!ec) {
    buffer.commit(n);
    return n > 0 ? Read::data : Read::ended;
  }
  return ec == asio::error::would_block ? Read::nothing_yet : Read::ended;
}

bool BlockingIo::fill(boost::beast::flat_buffer& buffer, std::chrono::milliseconds timeout) const {
  for (;;) {
    const Read r = read_now(buffer);
    if (r == Read::data) return true;
    if (r == Read::ended) return false;
    // Asks the stream what to wait for, as a TLS read may need the socket to be writable. Each
    // wait gets the full timeout anew.
    if (!wait_for(stream_.wants(), timeout)) return false;
  }
}

BlockingIo::Sent BlockingIo::write_all(const char* data, std::size_t size, std::chrono::milliseconds timeout,
                                       SendPace& pace) const {
  while (size > 0) {
    boost::system::error_code ec;
    std::size_t n = stream_.write_some(asio::buffer(data, size), ec);
    if (!ec) {
      pace.sent(n);
      data += n;
      size -= n;
      continue;
    }
    if (ec != asio::error::would_block) return Sent::failed;
    // Rounded up, so that 0.4 ms left counts as 1 and not as used up.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pace.left());
    if (left.count() <= 0) return Sent::too_slow;
    const auto started = Clock::now();
    const bool ready = wait_for(stream_.wants(), std::min(timeout, left));
    pace.waited(Clock::now() - started);
    if (!ready) return abort_ ? Sent::failed : Sent::too_slow;
  }
  return Sent::all;
}

}  // namespace hosts::embedded
