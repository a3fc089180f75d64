/*
 * Carries tagged messages between two processes over a socket pair that keeps packet boundaries,
 * so neither side needs a length field. The sender gathers a kind byte and the text into one
 * packet, and the receiver splits them again at offset 1. Counts travel as the raw bytes of the
 * struct, which works only because both ends run the same program.
 */
#include "hosts/embedded/worker_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <system_error>
#include <vector>

namespace hosts::embedded {

std::string encode_counts(const WorkerCounts& c) {
  static_assert(std::is_trivially_copyable_v<WorkerCounts>);
  return std::string(reinterpret_cast<const char*>(&c), sizeof c);
}

std::optional<WorkerCounts> decode_counts(std::string_view text) {
  // The exact size keeps the copy in bounds; memcpy is used because the text need not be aligned
  // for the struct.
  if (text.size() != sizeof(WorkerCounts)) return std::nullopt;
  WorkerCounts c;
  std::memcpy(&c, text.data(), sizeof c);
  return c;
}

MetricSnapshot without_gauges(MetricSnapshot s) {
  for (std::size_t id = 0; id < kMetricList.size(); ++id) {
    if (kMetricList[id].type != MetricType::gauge) continue;
    // The slots of metric id run from kCounted[id] up to, but not including, kCounted[id + 1], so
    // the table needs one entry past the last metric.
    for (std::size_t k = metric_layout::kCounted[id]; k < metric_layout::kCounted[id + 1]; ++k) s.slots[k] = 0;
  }
  return s;
}

std::pair<int, int> make_worker_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  // A packet must fit the send buffer whole.
  const int size = static_cast<int>(kWorkerMessageMax + 4096);
  for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return {fds[0], fds[1]};
}

bool send_worker_message(int fd, WorkerMessage kind, std::string_view text) {
  // A longer text is cut, not refused, and the result can still be true. The limit matches the
  // receive buffer: 1048576 bytes of text plus the kind byte.
  if (text.size() > kWorkerMessageMax) text = text.substr(0, kWorkerMessageMax);
  char k = static_cast<char>(kind);
  iovec parts[2] = {{&k, 1}, {const_cast<char*>(text.data()), text.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = text.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(1 + text.size());
}

std::optional<ReceivedMessage> receive_worker_message(int fd, bool wait, bool* would_block) {
  thread_local std::vector<char> buffer(kWorkerMessageMax + 1);
  if (would_block) *would_block = false;
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (would_block) *would_block = true;
    return std::nullopt;
  }
  // Zero means the peer has closed, since even a message without text has its kind byte.
  if (n <= 0) return std::nullopt;
  return ReceivedMessage{static_cast<WorkerMessage>(buffer[0]), std::string(buffer.data() + 1, n - 1)};
}

}  // namespace hosts::embedded
