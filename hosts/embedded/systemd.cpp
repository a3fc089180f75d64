/*
 * Sends state datagrams to a Unix socket and collects listening sockets that were opened before
 * the process started. The inner functions take the environment's values as arguments, and thin
 * wrappers read them with getenv. A notification that cannot be sent yields false, while an
 * inherited descriptor of the wrong kind throws.
 */
#include "hosts/embedded/systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hosts::embedded {
namespace {

std::optional<long> to_long(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s);
  long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "3x".
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

bool notify_service_manager(std::string_view socket_path, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict upper bound leaves one zero byte of addr after the longest path, which terminates
  // it.
  if (socket_path.size() < 2 || socket_path.size() >= sizeof addr.sun_path) return false;
  if (socket_path.front() != '/' && socket_path.front() != '@') return false;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length counts only the given bytes, since trailing zeros would become part of an abstract
  // name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

bool notify_service_manager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return path != nullptr && notify_service_manager(std::string_view(path), state);
}

std::vector<int> activation_fds(const char* listen_pid, const char* listen_fds, long pid) {
  auto for_pid = to_long(listen_pid);
  auto count = to_long(listen_fds);
  // A count of 2 for this pid gives descriptors 3 and 4.
  if (!for_pid || *for_pid != pid || !count || *count <= 0 || *count > 1024) return {};
  std::vector<int> fds;
  for (long i = 0; i < *count; ++i) fds.push_back(kListenFdsStart + static_cast<int>(i));
  return fds;
}

std::vector<int> take_activation_sockets() {
  // The values must be parsed before the variables are cleared below.
  std::vector<int> fds = activation_fds(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  for (int fd : fds) {
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    const bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    // getsockopt overwrites len, so it is set again for the second query.
    len = sizeof listening;
    const bool accepting = stream && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
    if (!accepting) {
      throw std::runtime_error("socket activation: descriptor " + std::to_string(fd) +
                               " is not a listening stream socket");
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fds;
}

}  // namespace hosts::embedded
