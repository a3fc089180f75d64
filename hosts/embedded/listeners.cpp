/*
 * Turns a numeric listen address into a listening TCP socket, and reads a socket's bound address
 * back as text. bind_listener passes its finished descriptor through move_high, so the caller owns
 * only the renumbered one. Failures to make a socket throw; local_address returns an empty string
 * instead.
 */
#include "hosts/embedded/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace hosts::embedded {

int move_high(int fd) {
  // Takes the lowest free number from 100 up and sets close-on-exec in the same call, since a
  // duplicate does not inherit that flag.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
  if (high < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  ::close(fd);
  return high;
}

int bind_listener(const ListenAddress& l, bool reuse_port, const char* option) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // inet_pton resolves no names, so "localhost" fails both attempts and throws.
  if (::inet_pton(AF_INET, l.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(l.port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, l.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(l.port);
    len = sizeof *v6;
  } else {
    throw std::runtime_error(std::string(option) + ": '" + l.host + "' is not an IP address");
  }
  const std::string shown =
      (addr.ss_family == AF_INET6 ? "[" + l.host + "]" : l.host) + ":" + std::to_string(l.port);
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot listen on " + shown + ": " + std::strerror(errno));
  const int on = 1;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  // Must come before bind; each socket sharing the port needs it set.
  if (ok && reuse_port) ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  if (ok && addr.ss_family == AF_INET6) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
  ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, SOMAXCONN) == 0;
  if (!ok) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + shown + ": " + std::strerror(error));
  }
  return move_high(fd);
}

std::string local_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // For a socket bound to port 0, this yields the port the kernel chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return {};
}

}  // namespace hosts::embedded
