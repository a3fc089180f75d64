/*
 * Sends one GET over a plain socket and turns the outcome into an exit status: 0 for an answer of
 * 200, 1 for any other answer or a failure on the way, 2 for a URL that cannot be read. The URL is
 * split first, then its host is resolved and the addresses are tried in turn until one connects.
 * Connecting, sending and reading share one deadline; the socket never blocks, so the waiting is
 * done in wait_for.
 */
#include "hosts/embedded/health_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace hosts::embedded {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 0, for poll.
int left_ms(Clock::time_point deadline) {
  // Rounded up, so that 0.3 ms left waits 1 ms instead of ending the wait before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True also when poll reports an error or a hang-up; the caller's next socket call then tells
// which. After a signal it waits again, only for the time still left.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, left_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Closes its descriptor at the end of the scope, -1 meaning none. A copy would close the same
// descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<HealthCheckUrl> parse_health_check_url(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  HealthCheckUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  for (unsigned char c : out.path) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;  // nothing that would break the request line
  }
  std::size_t colon;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
      return std::nullopt;
    }
    // Stored without brackets, the form getaddrinfo takes: "[::1]:8080" gives host "::1", with the
    // colon at index 5.
    out.host = std::string(authority.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    // Splitting at the last colon leaves "::1" of a bare "::1:8080", so a colon still in the host
    // means IPv6 without brackets. An "@" would be user information, which is not supported.
    if (out.host.find_first_of(":@") != std::string::npos) return std::nullopt;
  }
  const std::string_view port = authority.substr(colon + 1);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so "80a" is caught by end and an empty port by ec;
  // 70000 parses but is out of range.
  if (out.host.empty() || ec != std::errc{} || end != port.data() + port.size() || number < 1 || number > 65535) {
    return std::nullopt;
  }
  out.port = std::string(port);
  return out;
}

int run_health_check(const std::string& url, std::chrono::milliseconds timeout, std::ostream& err) {
  const auto target = parse_health_check_url(url);
  if (!target) {
    err << "isapi-host: --health-check: '" << url << "' is not http://HOST:PORT/PATH\n";
    return 2;
  }
  const auto deadline = Clock::now() + timeout;
  auto fail = [&](const std::string& why) {
    err << "isapi-host: health check " << url << ": " << why << "\n";
    return 1;
  };

  addrinfo hints{};
  // One socket type, so that an address is not listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &found); rc != 0) {
    return fail(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  Fd sock;
  std::string why = "no address";
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    Fd attempt{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    // A family this system cannot open is passed over; the next address may still work.
    if (attempt.fd < 0) continue;
    if (::connect(attempt.fd, a->ai_addr, a->ai_addrlen) != 0) {
      // A non-blocking connect normally reports EINPROGRESS, and the socket turns writable once
      // the attempt is decided.
      if (errno != EINPROGRESS || !wait_for(attempt.fd, POLLOUT, deadline)) {
        why = errno == EINPROGRESS ? "no connection within the time-out" : std::strerror(errno);
        continue;
      }
      // Writable does not mean connected: a refused connection shows only in SO_ERROR.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(attempt.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        why = std::strerror(error);
        continue;
      }
    }
    // sock takes the descriptor and attempt is left with -1, so its destructor closes nothing.
    std::swap(sock.fd, attempt.fd);
    break;
  }
  if (sock.fd < 0) return fail(why);

  // An IPv6 host gets back the brackets the parser took off, as the Host field needs them.
  const std::string host = target->host.find(':') == std::string::npos ? target->host : "[" + target->host + "]";
  const std::string request =
      "GET " + target->path + " HTTP/1.1\r\nHost: " + host + ":" + target->port + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(sock.fd, POLLOUT, deadline)) return fail("the request could not be sent within the time-out");
    // May take only part of the request, hence the loop. MSG_NOSIGNAL makes a connection closed by
    // the peer an error here instead of a SIGPIPE that ends the process.
    const ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(std::strerror(errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }

  // The status line is all that counts; a few hundred bytes hold it.
  std::string reply;
  while (reply.find("\r\n") == std::string::npos && reply.size() < 512) {
    if (!wait_for(sock.fd, POLLIN, deadline)) return fail("no answer within the time-out");
    char buf[512];
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    // The peer has closed; what came so far is judged below.
    if (n == 0) break;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(std::strerror(errno));
    if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = reply.substr(0, reply.find("\r\n"));
  // "HTTP/1.1 200" is 12 characters with the code at index 9, so the length test keeps both uses
  // of index 9 below in range.
  if (line.compare(0, 5, "HTTP/") != 0 || line.size() < 12) return fail("no HTTP answer");
  // Only 200 passes, not 204 or a redirect. The message is the rest of the line, such as "503
  // Service Unavailable".
  if (line.compare(9, 3, "200") != 0) return fail(line.substr(9));
  return 0;
}

}  // namespace hosts::embedded
