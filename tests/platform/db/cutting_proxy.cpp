/*
 * Relays TCP connections between clients and a local server and can break one on a chosen byte
 * pattern. One thread accepts clients and starts a relay thread for each, which opens its own
 * connection to the server and copies both ways. Arm and the relays share the pattern under a
 * mutex, while stopping and the finished cut are atomic flags.
 */
#include "tests/platform/db/cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tarvel_test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// send may take just part of the data, so the rest is sent in a loop. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CuttingProxy::CuttingProxy(int server_port) : server_port_(server_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    throw std::runtime_error("the proxy cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor adds to relays_, so it must have ended before that list is walked below.
  acceptor_.join();
  ::close(listener_);
  for (auto& t : relays_) t.join();
}

void CuttingProxy::Arm(std::string pattern, bool forward) {
  std::lock_guard lock(mutex_);
  pattern_ = std::move(pattern);
  forward_ = forward;
  cut_ = false;
}

void CuttingProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit brings the loop back to check stopping_ even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void CuttingProxy::relay(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(server_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  char buffer[65536];
  bool open = true;
  while (open && !stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    for (int side = 0; side < 2 && open; ++side) {
      if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[side].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      bool cut = false, forward = true;
      // Side 0 is the client, so the server's replies are never searched.
      if (side == 0) {
        std::lock_guard lock(mutex_);
        if (!pattern_.empty() && chunk.find(pattern_) != std::string_view::npos) {
          cut = true;
          forward = forward_;
          // Disarms under the lock, so one Arm cuts at most one connection.
          pattern_.clear();
        }
      }
      if (forward && !send_all(side == 0 ? server : client, buffer, static_cast<std::size_t>(n))) open = false;
      if (cut) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server acts on it
        // Set after the pause and before the sockets close, so a client that sees its connection
        // drop finds the flag already set.
        cut_ = true;
        open = false;
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace tarvel_test
